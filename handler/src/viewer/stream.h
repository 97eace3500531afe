/* The media of a session, WebM written to stdout: a live source's stream
 * copied, or a recording through a GStreamer pipeline of its own (the only
 * path that needs gst_init()). All functions: main thread. */
#ifndef STREAM_STREAM_H
#define STREAM_STREAM_H

#include <glib.h>

#include "session.h"
#include "shared-frames.h"
#include "source-link.h"

/* The media type of every stream. */
#define STREAM_MEDIA_TYPE "video/webm"
typedef struct _Stream Stream;

/* What a prepared stream sends: the request's picture in live mode, the
 * recording's own in playback. */
typedef struct
{
  guint width, height;
  gint fps_numerator, fps_denominator;
  gboolean audio, video;       /* the tracks sent */
  gdouble length;              /* seconds; 0 when the recording does not say */
} StreamInfo;

/* Called once, from the main loop, when the stream has ended by itself:
 * its end was written, or an error (the client gone, a broken recording)
 * stopped it. */
typedef void (*StreamEndFunc) (gpointer user_data);

/* Checks, before a live SESSION attaches to its source, that the audio
 * codec is one a source makes. Errors: HANDLER_ERROR_INTERNAL. */
gboolean stream_check_live (const Session *session, GError **error);
/* Makes the stream of SESSION, which must outlive it: in live mode from
 * FRAMES, the shared frames of the profile's source at LINK (both outlive
 * the stream too); in playback (FRAMES and LINK NULL) a pipeline from the
 * recording, with the session's start audio settings, built now so that a
 * missing element is known before the response starts (after
 * gst_init()). Returns a stream to free with stream_free(). Errors:
 * HANDLER_ERROR_INTERNAL. */
Stream *stream_new (const Session *session, SharedFrames *frames, const SourceLink *link,
                    GError **error);
/* Brings the stream to the point where it can play, nothing written yet:
 * a recording's tracks are found and linked. Fills INFO. Errors:
 * HANDLER_ERROR_UNPLAYABLE for a recording; the message carries
 * GStreamer's reason and details. */
gboolean stream_prepare (Stream *stream, StreamInfo *info, GError **error);
/* Starts writing; ON_END is called when the stream ends by itself.
 * Errors: HANDLER_ERROR_INTERNAL. */
gboolean stream_play (Stream *stream, StreamEndFunc on_end, gpointer user_data, GError **error);
/* Sets the audio track's level of a recording that has one; after
 * stream_prepare(), which makes its audio path. (A live stream's level is
 * its source's.) */
void stream_set_audio (Stream *stream, const AudioSettings *settings);
/* Ends the stream after its last frames: a recording's container is
 * closed, a live copy ends after the piece it writes. */
void stream_finish (Stream *stream);
/* Stops at once; nothing more is written. This may never return, see
 * the comment at its definition. */
void stream_stop (Stream *stream);
/* Stops and frees. */
void stream_free (Stream *stream);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (Stream, stream_free)

#endif
