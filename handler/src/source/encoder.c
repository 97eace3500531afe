/* The capture (the test picture and tone, or a V4L2 camera and an ALSA
 * input), encoded once as VP8 and the profile's audio codec, each encoded
 * frame handed to the shared frames as it comes. */
#include "encoder.h"

#include <stdio.h>

#include <gst/gst.h>

#include "elements.h"
#include "handler-error.h"

/* The frames that may come before every track has said its caps: a few
 * seconds of them at any profile's rate; more means a track that never
 * starts, and the source stops. */
#define EARLY_LIMIT 256

struct _Encoder
{
  const SourceProfile *profile;
  const Capture *capture;
  SourceLink *link;
  Recorder *recorder;          /* NULL when it does not record */
  GstElement *pipeline;
  GstElement *volume;          /* NULL without audio */
  FILE *ready;                 /* until the frames file is in place */
  EncoderStopFunc on_stop;
  gpointer user_data;
  gboolean stop_told;          /* main thread: on_stop was called */
  guint bus_watch;

  /* The streaming threads' hand-over, under the lock. */
  GMutex lock;
  gchar *caps[SHARED_TRACK_COUNT];
  GQueue early;                /* frames that came before every track's caps */
  SharedFrames *frames;
  gboolean failed;             /* frames are dropped; the main loop is told */
  GSource *failure;            /* that tells it */
};

typedef struct
{
  SharedFrame frame;
  GstBuffer *buffer;
} EarlyFrame;

static void
free_early (gpointer data)
{
  EarlyFrame *early = data;
  gst_buffer_unref (early->buffer);
  g_free (early);
}

/* ON_STOP, once, from the main loop. */
static void
tell_stop (Encoder *encoder)
{
  if (encoder->stop_told)
    return;
  encoder->stop_told = TRUE;
  encoder->on_stop (encoder->user_data);
}

static gboolean
on_failure (gpointer user_data)
{
  tell_stop (user_data);
  return G_SOURCE_REMOVE;
}

/* The source cannot go on publishing (the reason logged): from here on
 * its frames are dropped, and the main loop stops it. On a streaming
 * thread, under the lock. */
static void
fail (Encoder *encoder)
{
  if (encoder->failed)
    return;
  encoder->failed = TRUE;
  g_queue_clear_full (&encoder->early, free_early);
  g_queue_init (&encoder->early);
  encoder->failure = g_idle_source_new ();
  g_source_set_callback (encoder->failure, on_failure, encoder, NULL);
  g_source_attach (encoder->failure, NULL);
}

static void
publish (Encoder *encoder, SharedTrack track, GstBuffer *buffer)
{
  GstMapInfo map;
  SharedFrame frame = { 0, track, !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT),
                        GST_BUFFER_PTS (buffer), GST_BUFFER_DURATION (buffer), 0 };

  if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
    return;
  frame.size = map.size;
  shared_frames_publish (encoder->frames, &frame, map.data);
  gst_buffer_unmap (buffer, &map);
  const gchar *fault = shared_frames_fault (encoder->frames);
  if (fault != NULL)
    {
      g_critical ("The source stops: %s", fault);
      fail (encoder);
    }
}

/* Every track has said its caps: the frames file is made, the frames
 * kept till then go first, and the handler that started the source is
 * told. Under the lock. */
static void
open_frames (Encoder *encoder)
{
  g_autoptr (GError) error = NULL;
  EarlyFrame *early;

  encoder->frames = source_link_publish (encoder->link, encoder->caps[SHARED_TRACK_VIDEO],
                                         encoder->caps[SHARED_TRACK_AUDIO], &error);
  if (encoder->frames == NULL)
    {
      g_critical ("The source stops: %s", error->message);
      fail (encoder);
      return;
    }
  while (!encoder->failed && (early = g_queue_pop_head (&encoder->early)) != NULL)
    {
      publish (encoder, early->frame.track, early->buffer);
      free_early (early);
    }
  if (encoder->failed)
    return;
  fputs ("ready\n", encoder->ready);
  fclose (encoder->ready);
  encoder->ready = NULL;
}

static gboolean
all_caps_known (const Encoder *encoder)
{
  return encoder->caps[SHARED_TRACK_VIDEO] != NULL
         && (encoder->profile->codec == NULL || encoder->caps[SHARED_TRACK_AUDIO] != NULL);
}

/* The caps of PAD as viewers need them: without the raw picture's fields
 * whose types are registered only by GStreamer's video library, which a
 * viewer's handler may not have loaded when it reads them. */
static gchar *
caps_for_viewers (GstPad *pad)
{
  GstCaps *caps = gst_pad_get_current_caps (pad);

  if (caps == NULL)
    return NULL;
  caps = gst_caps_make_writable (caps);
  for (guint i = 0; i < gst_caps_get_size (caps); i++)
    gst_structure_remove_fields (gst_caps_get_structure (caps, i), "multiview-mode",
                                 "multiview-flags", "colorimetry", "chroma-site",
                                 "interlace-mode", NULL);
  gchar *text = gst_caps_to_string (caps);
  gst_caps_unref (caps);
  return text;
}

/* A frame that came before every track's caps, kept until the frames
 * file is made then. Under the lock. */
static void
keep_early (Encoder *encoder, SharedTrack track, GstBuffer *buffer)
{
  if (encoder->early.length >= EARLY_LIMIT)
    {
      g_critical ("The source stops: %u frames came before every track had its caps",
                  encoder->early.length);
      fail (encoder);
      return;
    }
  EarlyFrame *early = g_new0 (EarlyFrame, 1);
  early->frame.track = track;
  early->buffer = gst_buffer_ref (buffer);
  g_queue_push_tail (&encoder->early, early);
  if (all_caps_known (encoder))
    open_frames (encoder);
}

/* An encoded frame of TRACK at a sink: on the track's streaming thread. */
static void
on_frame (GstElement *sink, GstBuffer *buffer, GstPad *pad, Encoder *encoder, SharedTrack track)
{
  g_mutex_lock (&encoder->lock);
  if (encoder->frames == NULL && encoder->caps[track] == NULL)
    encoder->caps[track] = caps_for_viewers (pad);
  if (encoder->frames != NULL && !encoder->failed)
    publish (encoder, track, buffer);
  else if (!encoder->failed)
    keep_early (encoder, track, buffer);
  g_mutex_unlock (&encoder->lock);
  if (encoder->recorder != NULL)
    recorder_push (encoder->recorder, track, pad, buffer);
  (void) sink;
}

static void
on_video_frame (GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer user_data)
{
  on_frame (sink, buffer, pad, user_data, SHARED_TRACK_VIDEO);
}

static void
on_audio_frame (GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer user_data)
{
  on_frame (sink, buffer, pad, user_data, SHARED_TRACK_AUDIO);
}

/* A sink that hands each frame to CALLBACK as it comes, unsynchronised:
 * the live capture sets the pace. */
static GstElement *
make_frame_sink (Encoder *encoder, GCallback callback, GError **error)
{
  GstElement *sink = elements_add (GST_BIN (encoder->pipeline), "fakesink", error);

  if (sink != NULL)
    {
      g_object_set (sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, NULL);
      g_signal_connect (sink, "handoff", callback, encoder);
    }
  return sink;
}

/* The raw picture, as its last element: the live test picture, or the
 * camera's, its rate, format and size made the profile's (the caps after
 * it say which). */
static GstElement *
make_picture (Encoder *encoder, GError **error)
{
  GstElement *picture, *last;

  if (!encoder->capture->devices)
    {
      picture = elements_add (GST_BIN (encoder->pipeline), "videotestsrc", error);
      if (picture != NULL)
        g_object_set (picture, "is-live", TRUE, NULL);
      return picture;
    }
  picture = elements_add_chain (GST_BIN (encoder->pipeline), &last, error, "v4l2src", "videorate",
                                "videoconvert", "videoscale", NULL);
  if (picture == NULL)
    return NULL;
  g_object_set (picture, "device", encoder->capture->video_device, NULL);
  return last;
}

/* VP8 in real time with no frames held back, a key frame every two
 * seconds so that a viewer can join quickly. */
static gboolean
make_video (Encoder *encoder, GError **error)
{
  const SourceProfile *profile = encoder->profile;
  GstElement *picture = make_picture (encoder, error);
  GstElement *vp8 = NULL, *queue = NULL;

  if (picture != NULL)
    queue = elements_add_chain (GST_BIN (encoder->pipeline), &vp8, error, "queue", "vp8enc", NULL);
  GstElement *sink = queue != NULL ? make_frame_sink (encoder, G_CALLBACK (on_video_frame), error)
                                   : NULL;

  if (sink == NULL)
    return FALSE;
  gint keyframe_distance = MAX (1, 2 * profile->fps_numerator / profile->fps_denominator);
  g_object_set (vp8, "deadline", (gint64) 1, "cpu-used", 8, "lag-in-frames", 0,
                "keyframe-max-dist", keyframe_distance, NULL);
  g_autoptr (GstCaps) caps = gst_caps_new_simple ("video/x-raw",
      "format", G_TYPE_STRING, "I420",
      "width", G_TYPE_INT, (gint) profile->width,
      "height", G_TYPE_INT, (gint) profile->height,
      "framerate", GST_TYPE_FRACTION, profile->fps_numerator, profile->fps_denominator,
      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
      NULL);
  if (!gst_element_link_filtered (picture, queue, caps) || !gst_element_link (vp8, sink))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link the video");
      return FALSE;
    }
  return TRUE;
}

/* The live 440 Hz tone, or the ALSA input. */
static GstElement *
make_sound (Encoder *encoder, GError **error)
{
  gboolean devices = encoder->capture->devices;
  GstElement *sound = elements_add (GST_BIN (encoder->pipeline),
                                    devices ? "alsasrc" : "audiotestsrc", error);

  if (sound != NULL && devices)
    g_object_set (sound, "device", encoder->capture->audio_device, NULL);
  else if (sound != NULL)
    g_object_set (sound, "is-live", TRUE, "freq", 440.0, NULL);
  return sound;
}

/* The sound through the level every viewer hears, then encoded. */
static gboolean
make_audio (Encoder *encoder, const AudioSettings *settings, GError **error)
{
  const gchar *codec = elements_audio_encoder (encoder->profile->codec, error);
  GstElement *sound = codec != NULL ? make_sound (encoder, error) : NULL;
  GstElement *last = NULL;

  if (sound != NULL)
    encoder->volume = elements_add_chain (GST_BIN (encoder->pipeline), &last, error, "volume",
                                          "audioconvert", "audioresample", codec, NULL);
  GstElement *sink = encoder->volume != NULL
                     ? make_frame_sink (encoder, G_CALLBACK (on_audio_frame), error) : NULL;
  if (sink == NULL)
    return FALSE;
  if (!gst_element_link (sound, encoder->volume) || !gst_element_link (last, sink))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link the audio");
      return FALSE;
    }
  /* Opus frames of 60 ms, its longest, not 20: each frame costs every
   * viewer's pipeline and lighttpd wake-ups of their own (measured with 64
   * viewers: their CPU halved), for 40 ms more delay than a picture's. */
  if (g_str_equal (codec, "opusenc"))
    g_object_set (last, "frame-size", 60, NULL);
  encoder_set_audio (encoder, settings);
  return TRUE;
}

Encoder *
encoder_new (const SourceProfile *profile, const Capture *capture, const AudioSettings *settings,
             SourceLink *link, GError **error)
{
  g_autoptr (Encoder) encoder = g_new0 (Encoder, 1);

  encoder->profile = profile;
  encoder->capture = capture;
  encoder->link = link;
  g_mutex_init (&encoder->lock);
  g_queue_init (&encoder->early);
  encoder->pipeline = gst_pipeline_new ("source");
  if (!make_video (encoder, error)
      || (profile->codec != NULL && !make_audio (encoder, settings, error)))
    return NULL;
  return g_steal_pointer (&encoder);
}

static gboolean
on_message (GstBus *bus, GstMessage *message, gpointer user_data)
{
  Encoder *encoder = user_data;

  if (GST_MESSAGE_TYPE (message) != GST_MESSAGE_ERROR)
    return G_SOURCE_CONTINUE;
  g_autofree gchar *text = elements_describe_error (message);
  g_warning ("The source stopped: %s", text);
  encoder->bus_watch = 0;
  tell_stop (encoder);
  (void) bus;
  return G_SOURCE_REMOVE;
}

gboolean
encoder_start (Encoder *encoder, FILE *ready, EncoderStopFunc on_stop, gpointer user_data,
               GError **error)
{
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (encoder->pipeline));

  encoder->ready = ready;
  encoder->on_stop = on_stop;
  encoder->user_data = user_data;
  encoder->bus_watch = gst_bus_add_watch (bus, on_message, encoder);
  if (gst_element_set_state (encoder->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
    return TRUE;
  /* The element that failed (a capture device that cannot be opened, say)
   * has posted why. */
  g_autoptr (GstMessage) message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  g_autofree gchar *text = message != NULL ? elements_describe_error (message) : NULL;
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "%s",
               text != NULL ? text : "the pipeline does not start");
  return FALSE;
}

void
encoder_record (Encoder *encoder, Recorder *recorder)
{
  encoder->recorder = recorder;
}

void
encoder_set_audio (Encoder *encoder, const AudioSettings *settings)
{
  if (encoder->volume != NULL)
    elements_set_volume (encoder->volume, settings);
}

void
encoder_free (Encoder *encoder)
{
  if (encoder->bus_watch != 0)
    g_source_remove (encoder->bus_watch);
  gst_element_set_state (encoder->pipeline, GST_STATE_NULL);
  gst_object_unref (encoder->pipeline);
  /* Stopped, no streaming thread touches it any more. */
  if (encoder->failure != NULL)
    {
      g_source_destroy (encoder->failure);
      g_source_unref (encoder->failure);
    }
  if (encoder->frames != NULL)
    {
      shared_frames_close (encoder->frames);
      shared_frames_free (encoder->frames);
    }
  if (encoder->ready != NULL)
    fclose (encoder->ready);
  g_queue_clear_full (&encoder->early, free_early);
  for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
    g_free (encoder->caps[track]);
  g_mutex_clear (&encoder->lock);
  g_free (encoder);
}
