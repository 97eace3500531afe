/* The recordings folder as the page lists it. */
#ifndef STREAM_RECORDINGS_H
#define STREAM_RECORDINGS_H

#include <glib.h>

/* Answers the JSON list of the recordings in DIR, oldest first: of each
 * complete one (<id>.webm) its id, start (Unix seconds: the id of a
 * segment named by its start; else its file's time less its duration),
 * duration (seconds, 0 when the file does not say), size (bytes) and
 * profile (WIDTHxHEIGHT-FPSNUM_FPSDEN-CODEC, as the source names it), read
 * from the file's head; an unreadable folder is an empty list. Only the
 * headers with HEAD. Returns the exit status. */
int recordings_respond (const gchar *dir, gboolean head);
/* The duration in seconds that the recording at PATH says in its head;
 * 0 when it says none or cannot be read. */
gdouble recordings_duration (const gchar *path);

#endif
