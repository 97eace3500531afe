/* The records a session leaves: access lines, audit records, and the
 * count of sessions that all handler processes are running. */
#ifndef STREAM_RECORDS_H
#define STREAM_RECORDS_H

#include <glib.h>

#include "counters.h"

/* Who is watching, as the web server tells it. */
typedef struct
{
  const gchar *addr;
  gint port;
  const gchar *user;
  const gchar *user_agent;
} Client;

/* One running session's mark among the shared session files. */
typedef struct
{
  gchar *path;
  int fd;
} SessionMark;

/* Everything the records of one session say. */
typedef struct
{
  guint id;
  const gchar *sessions_dir;   /* where the marks of all sessions lie */
  gboolean audio, video;       /* the media the stream sends */
  const gchar *source;         /* the live source's profile; NULL in playback */
  Client client;
  SessionMark mark;
  CounterId end;               /* how the session ended, set before records_stop() */
} Records;

/* Stops the stream; called once, see records_stop(). */
typedef void (*RecordsStopFunc) (gpointer data);

/* Fills RECORDS for session ID, its client from the CGI environment; a
 * live session names its SOURCE's profile (NULL in playback), which its
 * mark carries for the count of each source's viewers. The folder and the
 * name stay the caller's and must outlive RECORDS. */
void records_init (Records *records, guint id, const gchar *sessions_dir, const gchar *source,
                   gboolean audio, gboolean video);

/* Writes the started records; the mark makes the session count for every
 * process. A mark that cannot be made is reported and counts nothing.
 * Main thread. */
void records_start (Records *records);

/* Calls STOP (DATA), then writes the stopped records after the mark is
 * removed. Should STOP not return within a few seconds, a thread of its
 * own writes them instead and ends the process: they are written exactly
 * once either way. Main thread, once per process. */
void records_stop (Records *records, RecordsStopFunc stop, gpointer data);

/* The number of live marks in DIR; stale ones of handlers that died are
 * removed. With BY_SOURCE (a table of strings to GUINT_TO_POINTER counts,
 * or NULL) the live marks of live sessions are also counted by their
 * source's profile. Any thread. */
guint sessions_count (const gchar *dir, GHashTable *by_source);

#endif
