/* A live test picture and tone, or a recording, muxed as WebM (VP8 and an
 * audio codec of the configuration) onto stdout, which is the response. */
#include "stream.h"

#include <gst/gst.h>

#include <tarven-error.h>

struct _Stream
{
  GstElement *pipeline;
  GstElement *mux;
  GstElement *volume;          /* NULL without an audio track */
  GstElement *video_in;        /* playback: where the recording's tracks go */
  GstElement *audio_in;
  StreamEndFunc on_end;
  gpointer user_data;
  guint bus_watch;
};

/* Audio encoders by the configuration's codec name. */
static const struct
{
  const gchar *codec;
  const gchar *encoder;
} encoders[] = {
  { "opus",   "opusenc" },
  { "vorbis", "vorbisenc" },
};

/* Makes an element into the pipeline; a missing one is named. */
static GstElement *
make (Stream *stream, const gchar *factory, GError **error)
{
  GstElement *element = gst_element_factory_make (factory, NULL);

  if (element == NULL)
    {
      g_set_error (error, TARVEN_ERROR, SESSION_ERROR_SERVER,
                   "Missing GStreamer element '%s'", factory);
      return NULL;
    }
  gst_bin_add (GST_BIN (stream->pipeline), element);
  return element;
}

static gboolean
link_error (GError **error, const gchar *what)
{
  g_set_error (error, TARVEN_ERROR, SESSION_ERROR_SERVER, "Cannot link %s", what);
  return FALSE;
}

/* Makes the chain of FACTORIES, linked in that order; NULL ends the list.
 * Returns its first element and stores its last in LAST. */
static G_GNUC_NULL_TERMINATED GstElement *
make_chain (Stream *stream, GstElement **last, GError **error, ...)
{
  GstElement *first = NULL, *previous = NULL;
  const gchar *factory;
  va_list factories;

  va_start (factories, error);
  while ((factory = va_arg (factories, const gchar *)) != NULL)
    {
      GstElement *element = make (stream, factory, error);
      if (element == NULL || (previous != NULL && !gst_element_link (previous, element)))
        {
          if (element != NULL)
            link_error (error, factory);
          first = NULL;
          break;
        }
      first = first != NULL ? first : element;
      previous = element;
    }
  va_end (factories);
  *last = previous;
  return first;
}

static const gchar *
audio_encoder (const Session *session, GError **error)
{
  for (gsize i = 0; i < G_N_ELEMENTS (encoders); i++)
    if (g_strcmp0 (session->codec, encoders[i].codec) == 0)
      return encoders[i].encoder;
  g_set_error (error, TARVEN_ERROR, SESSION_ERROR_SERVER,
               "Unsupported audio codec '%s'", session->codec);
  return NULL;
}

/* The audio path from raw samples to the muxer: level, format, encoder.
 * Returns its first element. */
static GstElement *
make_audio_encoding (Stream *stream, const Session *session, GError **error)
{
  const gchar *encoder = audio_encoder (session, error);
  GstElement *last;

  if (encoder == NULL)
    return NULL;
  GstElement *first = make_chain (stream, &last, error, "volume", "audioconvert",
                                  "audioresample", encoder, "queue", NULL);
  if (first == NULL)
    return NULL;
  stream->volume = first;
  if (!gst_element_link_pads (last, NULL, stream->mux, "audio_%u"))
    {
      link_error (error, "the audio to the muxer");
      return NULL;
    }
  return first;
}

/* Encodes as VP8 in real time with no frames held back, and a key frame
 * every two seconds so that a player can join quickly. Returns the
 * encoder's input. */
static GstElement *
make_video_encoding (Stream *stream, const Session *session, GError **error)
{
  GstElement *encoder;
  GstElement *first = make_chain (stream, &encoder, error, "queue", "vp8enc", NULL);

  if (first == NULL)
    return NULL;
  gint keyframe_distance = MAX (1, 2 * session->fps_numerator / session->fps_denominator);
  g_object_set (encoder, "deadline", (gint64) 1, "cpu-used", 8, "lag-in-frames", 0,
                "keyframe-max-dist", keyframe_distance, NULL);
  if (!gst_element_link_pads (encoder, NULL, stream->mux, "video_%u"))
    {
      link_error (error, "the video to the muxer");
      return NULL;
    }
  return first;
}

static gboolean
make_live (Stream *stream, const Session *session, GError **error)
{
  GstElement *video = make (stream, "videotestsrc", error);
  GstElement *encoding = video != NULL ? make_video_encoding (stream, session, error) : NULL;

  if (encoding == NULL)
    return FALSE;
  g_object_set (video, "is-live", TRUE, NULL);
  g_autoptr (GstCaps) caps = gst_caps_new_simple ("video/x-raw",
      "format", G_TYPE_STRING, "I420",
      "width", G_TYPE_INT, (gint) session->width,
      "height", G_TYPE_INT, (gint) session->height,
      "framerate", GST_TYPE_FRACTION, session->fps_numerator, session->fps_denominator,
      NULL);
  if (!gst_element_link_filtered (video, encoding, caps))
    return link_error (error, "the test picture");
  if (!session->audio)
    return TRUE;

  GstElement *tone = make (stream, "audiotestsrc", error);
  encoding = tone != NULL ? make_audio_encoding (stream, session, error) : NULL;
  if (encoding == NULL)
    return FALSE;
  g_object_set (tone, "is-live", TRUE, "freq", 440.0, NULL);
  return gst_element_link (tone, encoding) || link_error (error, "the tone");
}

/* Links a track of the recording, when the demuxer finds it, to the path
 * made for it; a track that has none is dropped. */
static void
on_track (GstElement *demuxer, GstPad *pad, gpointer user_data)
{
  Stream *stream = user_data;
  g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, NULL);
  const gchar *kind = gst_caps_get_size (caps) > 0
                      ? gst_structure_get_name (gst_caps_get_structure (caps, 0)) : "";
  GstElement *target = g_str_has_prefix (kind, "video/") ? stream->video_in
                       : g_str_has_prefix (kind, "audio/") ? stream->audio_in : NULL;
  g_autoptr (GstPad) sink = target != NULL ? gst_element_get_static_pad (target, "sink") : NULL;

  if (sink != NULL && !gst_pad_is_linked (sink) && gst_pad_link (pad, sink) == GST_PAD_LINK_OK)
    return;
  GstElement *drop = gst_element_factory_make ("fakesink", NULL);
  gst_bin_add (GST_BIN (stream->pipeline), drop);
  gst_element_sync_state_with_parent (drop);
  g_autoptr (GstPad) drop_sink = gst_element_get_static_pad (drop, "sink");
  gst_pad_link (pad, drop_sink);
  (void) demuxer;
}

/* The decoder's output, once it knows the recording's audio codec. */
static void
on_decoded (GstElement *decoder, GstPad *pad, gpointer user_data)
{
  Stream *stream = user_data;
  g_autoptr (GstPad) sink = gst_element_get_static_pad (stream->volume, "sink");

  if (!gst_pad_is_linked (sink))
    gst_pad_link (pad, sink);
  (void) decoder;
}

/* Plays the recording at its own pace: the video as it was encoded, the
 * audio decoded so that its level follows the configuration. */
static gboolean
make_playback (Stream *stream, const Session *session, GError **error)
{
  GstElement *demuxer;
  GstElement *source = make_chain (stream, &demuxer, error, "filesrc", "matroskademux", NULL);

  if (source == NULL || (stream->video_in = make (stream, "queue", error)) == NULL)
    return FALSE;
  g_object_set (source, "location", session->recording, NULL);
  g_signal_connect (demuxer, "pad-added", G_CALLBACK (on_track), stream);
  if (!gst_element_link_pads (stream->video_in, NULL, stream->mux, "video_%u"))
    return link_error (error, "the recording's video to the muxer");
  if (!session->audio)
    return TRUE;

  GstElement *decoder;
  stream->audio_in = make_chain (stream, &decoder, error, "queue", "decodebin", NULL);
  if (stream->audio_in == NULL || make_audio_encoding (stream, session, error) == NULL)
    return FALSE;
  g_signal_connect (decoder, "pad-added", G_CALLBACK (on_decoded), stream);
  return TRUE;
}

Stream *
stream_new (const Session *session, GError **error)
{
  g_autoptr (Stream) stream = g_new0 (Stream, 1);
  GstElement *sink;

  stream->pipeline = gst_pipeline_new ("stream");
  stream->mux = make_chain (stream, &sink, error, "webmmux", "fdsink", NULL);
  if (stream->mux == NULL)
    return NULL;
  g_object_set (stream->mux, "streamable", TRUE, NULL);
  /* A live stream is written as it comes; a recording at its own pace. */
  g_object_set (sink, "fd", 1, "sync", session->mode == MODE_PLAYBACK, NULL);
  if (session->mode == MODE_LIVE ? !make_live (stream, session, error)
                                 : !make_playback (stream, session, error))
    return NULL;
  return g_steal_pointer (&stream);
}

static gboolean
on_message (GstBus *bus, GstMessage *message, gpointer user_data)
{
  Stream *stream = user_data;
  g_autoptr (GError) error = NULL;

  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    {
      gst_message_parse_error (message, &error, NULL);
      g_warning ("The stream stopped: %s: %s", GST_OBJECT_NAME (GST_MESSAGE_SRC (message)),
                 error->message);
    }
  else if (GST_MESSAGE_TYPE (message) != GST_MESSAGE_EOS)
    return G_SOURCE_CONTINUE;
  stream->bus_watch = 0;
  stream->on_end (stream->user_data);
  (void) bus;
  return G_SOURCE_REMOVE;
}

void
stream_play (Stream *stream, StreamEndFunc on_end, gpointer user_data)
{
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (stream->pipeline));

  stream->on_end = on_end;
  stream->user_data = user_data;
  stream->bus_watch = gst_bus_add_watch (bus, on_message, stream);
  gst_element_set_state (stream->pipeline, GST_STATE_PLAYING);
}

void
stream_set_audio (Stream *stream, gboolean enabled, gint volume)
{
  if (stream->volume != NULL)
    g_object_set (stream->volume, "volume", CLAMP (volume, 0, 100) / 100.0, "mute", !enabled,
                  NULL);
}

static void
send_eos (GstElement *pipeline, gpointer user_data)
{
  gst_element_send_event (pipeline, gst_event_new_eos ());
  (void) user_data;
}

/* From one of GStreamer's threads: the event waits for the streaming
 * threads, which a client that stopped reading can hold up for good, and
 * the main loop must stay free to end the session. */
void
stream_finish (Stream *stream)
{
  gst_element_call_async (stream->pipeline, send_eos, NULL, NULL);
}

void
stream_stop (Stream *stream)
{
  if (stream->bus_watch != 0)
    g_source_remove (stream->bus_watch);
  stream->bus_watch = 0;
  gst_element_set_state (stream->pipeline, GST_STATE_NULL);
}

void
stream_free (Stream *stream)
{
  stream_stop (stream);
  gst_object_unref (stream->pipeline);
  g_free (stream);
}
