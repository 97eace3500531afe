/* A source's capture and its one encoding and muxing, published as shared
 * frames. All functions: main thread. */
#ifndef STREAM_SOURCE_ENCODER_H
#define STREAM_SOURCE_ENCODER_H

#include <stdio.h>

#include <glib.h>

#include "audio-settings.h"
#include "recorder.h"
#include "source-link.h"

typedef struct _Encoder Encoder;

/* What a source captures ([source] capture of the static file). */
typedef struct
{
  gboolean devices;            /* FALSE: the test picture and tone */
  gchar *video_device;         /* with devices: the V4L2 camera's path */
  gchar *audio_device;         /* with devices: the ALSA input's name */
} Capture;

/* Called once, from the main loop, when the encoder stopped by itself (a
 * GStreamer error, which it has logged), or can no longer publish its
 * stream: its frames file cannot be made, its header does not fit it, or
 * the frames were found broken (each logged too). */
typedef void (*EncoderStopFunc) (gpointer user_data);

/* Builds CAPTURE's elements (the test picture and, with a codec, the
 * 440 Hz tone; or the camera and, with a codec, the ALSA input, brought to
 * PROFILE's size and rate), the encoders of PROFILE, its audio at
 * SETTINGS, and the muxer; the muxed stream goes to LINK's frames file
 * (source_link_publish()), made once the stream's header is whole.
 * PROFILE, CAPTURE and LINK must outlive the encoder. Errors:
 * HANDLER_ERROR_INTERNAL. */
Encoder *encoder_new (const SourceProfile *profile, const Capture *capture,
                      const AudioSettings *settings, SourceLink *link, GError **error);
/* Starts capturing; READY is the stream to tell (one line, "ready") once
 * the frames file is in place, then closed; ON_STOP as above. Errors:
 * HANDLER_ERROR_INTERNAL, with the failing element's message (a missing
 * device: its path or name). */
gboolean encoder_start (Encoder *encoder, FILE *ready, EncoderStopFunc on_stop,
                        gpointer user_data, GError **error);
/* Hands every encoded frame to RECORDER too, which must outlive the
 * encoder's capture; before encoder_start(). */
void encoder_record (Encoder *encoder, Recorder *recorder);
/* Sets the audio's level and mute, for every viewer at once. */
void encoder_set_audio (Encoder *encoder, const AudioSettings *settings);
/* Stops and frees; LINK's frames are then closed by source_link_close(). */
void encoder_free (Encoder *encoder);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (Encoder, encoder_free)

#endif
