/* The capture (the test picture and tone, or a V4L2 camera and an ALSA
 * input), encoded once as VP8 and the profile's audio codec and muxed
 * once as WebM; the muxer's output is handed to the shared frames as it
 * comes: the stream's header once, then each cluster start and block. */
#include "encoder.h"

#include <stdio.h>

#include <gst/gst.h>

#include "elements.h"
#include "handler-error.h"
#include "webm.h"
#include "webm-fixes.h"

/* The muxer's request pads for each kind of track. */
#define MUX_VIDEO_PAD "video_%u"
#define MUX_AUDIO_PAD "audio_%u"
/* The muxer numbers its tracks from 1 in the order their pads were
 * requested: the video's first. */
#define AUDIO_TRACK 2
/* How long after the last wake-up of the viewers a block of audio may
 * wait, unseen by those asleep, for the next piece to wake them. */
#define QUIET_AT_MOST_US (40 * 1000)

struct _Encoder
{
  const SourceProfile *profile;
  const Capture *capture;
  SourceLink *link;
  Recorder *recorder;          /* NULL when it does not record */
  GstElement *pipeline;
  GstElement *mux;
  WebmFixes *fixes;
  GstElement *volume;          /* NULL without audio */
  FILE *ready;                 /* until the frames file is in place */
  EncoderStopFunc on_stop;
  gpointer user_data;
  gboolean stop_told;          /* main thread: on_stop was called */
  guint bus_watch;

  /* The muxer's streaming thread's, until the pipeline stops. */
  GByteArray *header;          /* the stream's header, until its first cluster */
  SharedFrames *frames;        /* LINK's, once the first cluster came */
  guint64 timecode;            /* of the cluster being written */
  gint64 woken;                /* when the viewers were last woken, monotonic */
  gboolean failed;             /* pieces are dropped; the main loop is told */
  GSource *failure;            /* that tells it */
};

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
 * its pieces are dropped, and the main loop stops it. On the muxer's
 * streaming thread. */
static void
fail (Encoder *encoder)
{
  if (encoder->failed)
    return;
  encoder->failed = TRUE;
  encoder->failure = g_idle_source_new ();
  g_source_set_callback (encoder->failure, on_failure, encoder, NULL);
  g_source_attach (encoder->failure, NULL);
}

/* The stream's header is whole (its first cluster begins): the frames
 * file is made with it, and the handler that started the source is
 * told. */
static gboolean
open_frames (Encoder *encoder)
{
  g_autoptr (GError) error = NULL;

  encoder->frames = source_link_publish (encoder->link, encoder->header->data,
                                         encoder->header->len, &error);
  if (encoder->frames == NULL)
    {
      g_critical ("The source stops: %s", error->message);
      fail (encoder);
      return FALSE;
    }
  g_clear_pointer (&encoder->header, g_byte_array_unref);
  fputs ("ready\n", encoder->ready);
  fclose (encoder->ready);
  encoder->ready = NULL;
  return TRUE;
}

/* A buffer of the muxer's output: part of the stream's header until the
 * first cluster, then a cluster's start or a block. */
static void
take_muxed (Encoder *encoder, const guint8 *data, gsize size)
{
  WebmTimecode timecode;
  gboolean cluster = webm_cluster_start (data, size, &timecode);

  if (cluster)
    encoder->timecode = timecode.value;
  if (encoder->frames == NULL && !cluster)
    {
      if (encoder->header->len + size > SHARED_FRAMES_HEADER_ROOM)
        {
          g_critical ("The source stops: the stream's header does not fit the shared frames");
          fail (encoder);
          return;
        }
      g_byte_array_append (encoder->header, data, (guint) size);
      return;
    }
  if (encoder->frames == NULL && !open_frames (encoder))
    return;
  SharedPiece piece = { 0, cluster, encoder->timecode, size };
  /* A block of audio wakes no viewer while the picture after it is due
   * soon, which wakes them for both: each viewer and its web server then
   * wake once for the two. */
  gint64 now = g_get_monotonic_time ();
  gboolean wake = webm_block_track (data, size) != AUDIO_TRACK
                  || now - encoder->woken > QUIET_AT_MOST_US;
  if (wake)
    encoder->woken = now;
  shared_frames_publish (encoder->frames, &piece, data, wake);
  const gchar *fault = shared_frames_fault (encoder->frames);
  if (fault != NULL)
    {
      g_critical ("The source stops: %s", fault);
      fail (encoder);
    }
}

/* What the muxer wrote, at the sink: on the muxer's streaming thread. */
static void
on_muxed (GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer user_data)
{
  Encoder *encoder = user_data;
  GstMapInfo map;

  (void) sink;
  (void) pad;
  if (encoder->failed || !gst_buffer_map (buffer, &map, GST_MAP_READ))
    return;
  take_muxed (encoder, map.data, map.size);
  gst_buffer_unmap (buffer, &map);
}

/* The muxer, streamable (no sizes or cues written back), into a sink
 * that hands each buffer on as it comes, unsynchronised: the live
 * capture sets the pace. */
static gboolean
make_mux (Encoder *encoder, GError **error)
{
  GstElement *sink;

  encoder->mux = elements_add_chain (GST_BIN (encoder->pipeline), &sink, error, "webmmux",
                                     "fakesink", NULL);
  if (encoder->mux == NULL)
    return FALSE;
  g_object_set (encoder->mux, "streamable", TRUE, NULL);
  g_object_set (sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, NULL);
  g_signal_connect (sink, "handoff", G_CALLBACK (on_muxed), encoder);
  encoder->fixes = webm_fixes_new (encoder->mux);
  return TRUE;
}

/* Links ELEMENT to a new muxer pad of TEMPLATE. */
static gboolean
link_to_mux (Encoder *encoder, GstElement *element, const gchar *template, GError **error)
{
  if (gst_element_link_pads (element, NULL, encoder->mux, template))
    return TRUE;
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link %s to the muxer",
               template);
  return FALSE;
}

/* An encoded frame, on its way to the muxer, goes to the recording too. */
static GstPadProbeReturn
record_frame (GstPad *pad, GstPadProbeInfo *info, Encoder *encoder, RecorderTrack track)
{
  if (encoder->recorder != NULL)
    recorder_push (encoder->recorder, track, pad, GST_PAD_PROBE_INFO_BUFFER (info));
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn
record_video (GstPad *pad, GstPadProbeInfo *info, gpointer encoder)
{
  return record_frame (pad, info, encoder, RECORDER_VIDEO);
}

static GstPadProbeReturn
record_audio (GstPad *pad, GstPadProbeInfo *info, gpointer encoder)
{
  return record_frame (pad, info, encoder, RECORDER_AUDIO);
}

/* The frames that leave ELEMENT, an encoder, for the recording. */
static void
tap_encoded (Encoder *encoder, GstElement *element, GstPadProbeCallback callback)
{
  g_autoptr (GstPad) pad = gst_element_get_static_pad (element, "src");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, callback, encoder, NULL);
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
 * seconds so that a viewer can join quickly (each starts a cluster). */
static gboolean
make_video (Encoder *encoder, GError **error)
{
  const SourceProfile *profile = encoder->profile;
  GstElement *picture = make_picture (encoder, error);
  GstElement *vp8 = NULL, *encoded = NULL, *queue = NULL;

  if (picture != NULL)
    queue = elements_add_chain (GST_BIN (encoder->pipeline), &vp8, error, "queue", "vp8enc", NULL);
  if (queue != NULL)
    encoded = elements_add (GST_BIN (encoder->pipeline), "queue", error);
  if (encoded == NULL)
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
  if (!gst_element_link_filtered (picture, queue, caps) || !gst_element_link (vp8, encoded))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link the video");
      return FALSE;
    }
  tap_encoded (encoder, vp8, record_video);
  return link_to_mux (encoder, encoded, MUX_VIDEO_PAD, error);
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
  GstElement *queue = encoder->volume != NULL
                      ? elements_add (GST_BIN (encoder->pipeline), "queue", error) : NULL;
  if (queue == NULL)
    return FALSE;
  if (!gst_element_link (sound, encoder->volume) || !gst_element_link (last, queue))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link the audio");
      return FALSE;
    }
  /* Opus frames of 60 ms, its longest, not 20: each frame is a block that
   * costs every viewer's handler and lighttpd wake-ups of their own
   * (measured with 64 viewers: their CPU halved), for 40 ms more delay
   * than a picture's. */
  if (g_str_equal (codec, "opusenc"))
    g_object_set (last, "frame-size", 60, NULL);
  g_autoptr (GstPad) encoded = gst_element_get_static_pad (last, "src");
  webm_fixes_add_audio (encoder->fixes, encoded, AUDIO_TRACK);
  tap_encoded (encoder, last, record_audio);
  encoder_set_audio (encoder, settings);
  return link_to_mux (encoder, queue, MUX_AUDIO_PAD, error);
}

Encoder *
encoder_new (const SourceProfile *profile, const Capture *capture, const AudioSettings *settings,
             SourceLink *link, GError **error)
{
  g_autoptr (Encoder) encoder = g_new0 (Encoder, 1);

  encoder->profile = profile;
  encoder->capture = capture;
  encoder->link = link;
  encoder->header = g_byte_array_new ();
  encoder->pipeline = gst_pipeline_new ("source");
  if (!make_mux (encoder, error) || !make_video (encoder, error)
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
  g_clear_pointer (&encoder->fixes, webm_fixes_free);
  if (encoder->ready != NULL)
    fclose (encoder->ready);
  g_clear_pointer (&encoder->header, g_byte_array_unref);
  g_free (encoder);
}
