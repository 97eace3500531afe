/* A source's capture and its one encoding, published as shared frames.
 * All functions: main thread. */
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
 * frames: its frames file cannot be made, its tracks do not all start,
 * or the frames were found broken (each logged too). */
typedef void (*EncoderStopFunc) (gpointer user_data);

/* Builds CAPTURE's elements (the test picture and, with a codec, the
 * 440 Hz tone; or the camera and, with a codec, the ALSA input, brought to
 * PROFILE's size and rate) and the encoders of PROFILE, its audio at
 * SETTINGS; its frames go to LINK's frames file, made once the encoders
 * have said their caps. PROFILE, CAPTURE and LINK must outlive the
 * encoder. Errors: HANDLER_ERROR_INTERNAL. */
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
/* Stops, closes the frames (their readers then end) and frees. */
void encoder_free (Encoder *encoder);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (Encoder, encoder_free)

#endif
