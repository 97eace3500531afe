/* The media of a session: a GStreamer pipeline that writes WebM to stdout. */
#ifndef STREAM_STREAM_H
#define STREAM_STREAM_H

#include <glib.h>

#include "session.h"

typedef struct _Stream Stream;

/* Called once, from the main loop, when the stream has ended by itself:
 * its end was written, or an error (the client gone, a broken recording)
 * stopped it. */
typedef void (*StreamEndFunc) (gpointer user_data);

/* Builds the whole pipeline, so that a missing element is known before
 * the response starts. Errors: TARVEN_ERROR, SESSION_ERROR_SERVER. */
Stream *stream_new (const Session *session, GError **error);
void stream_play (Stream *stream, StreamEndFunc on_end, gpointer user_data);
/* Sets the audio track's level: VOLUME in percent, silent when not ENABLED. */
void stream_set_audio (Stream *stream, gboolean enabled, gint volume);
/* Ends the stream after its last frames, closing the container. */
void stream_finish (Stream *stream);
/* Stops at once; nothing more is written. */
void stream_stop (Stream *stream);
/* Stops and frees. */
void stream_free (Stream *stream);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (Stream, stream_free)

#endif
