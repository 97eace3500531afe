/* A session's WebM onto stdout, which is the response: a live source's,
 * copied as it muxed it (see live.h), or a recording's, remuxed by a
 * pipeline of its own (VP8 and an audio codec of the configuration). */
#include "stream.h"

#include <unistd.h>

#include <gst/gst.h>

#include "counters.h"
#include "elements.h"
#include "handler-error.h"
#include "live.h"
#include "webm-fixes.h"

/* The muxer's request pads for each kind of track. */
#define MUX_VIDEO_PAD "video_%u"
#define MUX_AUDIO_PAD "audio_%u"

/* How long a recording may take to be opened and its tracks found. */
#define PREPARE_TIMEOUT (5 * GST_SECOND)
/* How long a failed state change's error may take to reach the bus. */
#define ERROR_WAIT (GST_SECOND)

struct _Stream
{
  const Session *session;
  GstElement *pipeline;
  GstElement *mux;
  GstElement *volume;          /* NULL without an audio path */
  GstElement *audio_out;       /* the audio path's last element */
  GstElement *video_in;        /* playback: where the recording's video goes */
  SharedFrames *frames;        /* live: the source's frames */
  const SourceLink *link;
  Live *live;                  /* live, once it plays */
  WebmFixes *fixes;            /* playback: of its muxer's output */
  guint tracks;                /* the muxer's tracks so far */
  gboolean playback;
  StreamInfo info;             /* playback: filled as the tracks are found */
  StreamEndFunc on_end;
  gpointer user_data;
  guint bus_watch;
};

/* Links ELEMENT to a new pad of the muxer from TEMPLATE (MUX_VIDEO_PAD, say).
 * The muxer numbers its tracks from 1 in the order of its pads. */
static gboolean
link_to_mux (Stream *stream, GstElement *element, const gchar *template)
{
  if (!gst_element_link_pads (element, NULL, stream->mux, template))
    return FALSE;
  stream->tracks++;
  if (g_str_equal (template, MUX_AUDIO_PAD))
    {
      g_autoptr (GstPad) encoded = gst_element_get_static_pad (stream->audio_out, "src");
      webm_fixes_add_audio (stream->fixes, encoded, stream->tracks);
    }
  return TRUE;
}

/* The audio path from raw samples to the muxer's side: level, format,
 * encoder, at the session's start settings. Returns its first element. */
static GstElement *
make_audio_encoding (Stream *stream, const Session *session, GError **error)
{
  const gchar *encoder = elements_audio_encoder (session->codec, error);

  if (encoder == NULL)
    return NULL;
  GstElement *first = elements_add_chain (GST_BIN (stream->pipeline), &stream->audio_out, error,
                                          "volume", "audioconvert", "audioresample", encoder,
                                          "queue", NULL);
  if (first == NULL)
    return NULL;
  stream->volume = first;
  stream_set_audio (stream, &session->audio_settings);
  return first;
}

/* Links the recording's track at PAD through IN ... OUT to the muxer. */
static gboolean
link_track (Stream *stream, GstPad *pad, GstElement *in, GstElement *out, const gchar *template)
{
  g_autoptr (GstPad) sink = gst_element_get_static_pad (in, "sink");

  if (!link_to_mux (stream, out, template))
    {
      g_warning ("Cannot link the recording's %s track to the muxer", GST_PAD_NAME (pad));
      return FALSE;
    }
  GstPadLinkReturn result = gst_pad_link (pad, sink);
  if (result != GST_PAD_LINK_OK)
    g_warning ("Cannot link the recording's %s track: %s", GST_PAD_NAME (pad),
               gst_pad_link_get_name (result));
  return result == GST_PAD_LINK_OK;
}

static GstPadProbeReturn
drop_data (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  (void) pad;
  (void) info;
  (void) user_data;
  return GST_PAD_PROBE_DROP;
}

/* A track with no path of its own is read and dropped at the demuxer's
 * pad, so that the demuxer goes on. Not with a sink: in PAUSED a sink
 * holds the demuxer's one thread on its first buffer, and the other
 * tracks then never reach theirs. */
static void
drop_track (GstPad *pad)
{
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST, drop_data,
                     NULL, NULL);
}

/* The decoder's output, once it knows the recording's audio codec. */
static void
on_decoded (GstElement *decoder, GstPad *pad, gpointer user_data)
{
  Stream *stream = user_data;
  g_autoptr (GstPad) sink = gst_element_get_static_pad (stream->volume, "sink");

  if (gst_pad_is_linked (sink))
    return;
  GstPadLinkReturn result = gst_pad_link (pad, sink);
  if (result != GST_PAD_LINK_OK)
    g_warning ("Cannot link the recording's decoded audio: %s", gst_pad_link_get_name (result));
  (void) decoder;
}

/* The path of the recording's audio track at PAD: decoded, then encoded
 * as live audio is, at the session's start settings. */
static gboolean
link_audio_track (Stream *stream, GstPad *pad)
{
  g_autoptr (GError) error = NULL;
  GstElement *decoder;
  GstElement *in = elements_add_chain (GST_BIN (stream->pipeline), &decoder, &error, "queue",
                                       "decodebin", NULL);

  if (in == NULL || make_audio_encoding (stream, stream->session, &error) == NULL)
    {
      g_warning ("The recording's audio is dropped: %s", error->message);
      return FALSE;
    }
  g_signal_connect (decoder, "pad-added", G_CALLBACK (on_decoded), stream);
  if (!link_track (stream, pad, in, stream->audio_out, MUX_AUDIO_PAD))
    return FALSE;
  if (gst_bin_sync_children_states (GST_BIN (stream->pipeline)))
    return TRUE;
  g_warning ("The recording's audio path cannot start");
  return FALSE;
}

static void
read_picture (Stream *stream, const GstStructure *track)
{
  gint width = 0, height = 0;

  gst_structure_get_int (track, "width", &width);
  gst_structure_get_int (track, "height", &height);
  stream->info.width = (guint) MAX (width, 0);
  stream->info.height = (guint) MAX (height, 0);
  /* Without one it stays 0/1, GStreamer's variable rate. */
  gst_structure_get_fraction (track, "framerate", &stream->info.fps_numerator,
                              &stream->info.fps_denominator);
}

/* A track of the recording, found by the demuxer while the stream is
 * prepared (on its streaming thread, before the muxer has any data): the
 * first video track and, when asked for, the first audio track are sent;
 * any other is dropped. */
static void
on_track (GstElement *demuxer, GstPad *pad, gpointer user_data)
{
  Stream *stream = user_data;
  g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, NULL);
  const GstStructure *track = gst_caps_get_size (caps) > 0 ? gst_caps_get_structure (caps, 0)
                                                           : NULL;
  const gchar *kind = track != NULL ? gst_structure_get_name (track) : "";

  if (g_str_has_prefix (kind, "video/") && !stream->info.video
      && link_track (stream, pad, stream->video_in, stream->video_in, MUX_VIDEO_PAD))
    {
      stream->info.video = TRUE;
      read_picture (stream, track);
    }
  else if (g_str_has_prefix (kind, "audio/") && stream->session->audio && !stream->info.audio
           && link_audio_track (stream, pad))
    stream->info.audio = TRUE;
  else
    drop_track (pad);
  (void) demuxer;
}

/* All tracks are known: a recording with none to send cannot play. */
static void
on_tracks_found (GstElement *demuxer, gpointer user_data)
{
  Stream *stream = user_data;

  if (stream->info.video || stream->info.audio)
    return;
  g_autoptr (GError) error = g_error_new_literal (GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX,
                                                  "The recording has no track to send");
  gst_element_post_message (demuxer, gst_message_new_error (GST_OBJECT (demuxer), error, NULL));
}

/* Plays the recording at its own pace: the video as it was encoded, the
 * audio decoded so that its level follows the configuration. Its tracks
 * are linked as the demuxer finds them, and an audio path is made only
 * for an audio track: a decoder that gets nothing would hold the stream. */
static gboolean
make_playback (Stream *stream, const Session *session, GError **error)
{
  GstElement *demuxer;
  GstElement *source = elements_add_chain (GST_BIN (stream->pipeline), &demuxer, error, "filesrc",
                                           "matroskademux", NULL);

  if (source == NULL
      || (stream->video_in = elements_add (GST_BIN (stream->pipeline), "queue", error)) == NULL)
    return FALSE;
  stream->playback = TRUE;
  stream->info.fps_denominator = 1;
  g_object_set (source, "location", session->recording, NULL);
  g_signal_connect (demuxer, "pad-added", G_CALLBACK (on_track), stream);
  g_signal_connect (demuxer, "no-more-pads", G_CALLBACK (on_tracks_found), stream);
  /* The demuxer keeps a seek sent before it has read the headers, and
   * then finds the key frame at or before the position in the Cues: the
   * stream starts there, at time 0. (The muxer does not pass seeks on.) */
  if (session->start > 0
      && !gst_element_seek_simple (demuxer, GST_FORMAT_TIME,
                                   GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT
                                   | GST_SEEK_FLAG_SNAP_BEFORE,
                                   (gint64) session->start * GST_SECOND))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "The recording cannot seek");
      return FALSE;
    }
  return TRUE;
}

gboolean
stream_check_live (const Session *session, GError **error)
{
  return !session->audio || elements_audio_encoder (session->codec, error) != NULL;
}

/* Counts what reaches the sink, which writes it to the web server. */
static GstPadProbeReturn
count_sent (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  counters_add (COUNTER_BYTES_SENT, gst_buffer_get_size (GST_PAD_PROBE_INFO_BUFFER (info)));
  (void) pad;
  (void) user_data;
  return GST_PAD_PROBE_OK;
}

/* The recording's pipeline, its muxer's output mended and counted. */
static gboolean
make_pipeline (Stream *stream, const Session *session, GError **error)
{
  GstElement *sink;

  stream->pipeline = gst_pipeline_new ("stream");
  stream->mux = elements_add_chain (GST_BIN (stream->pipeline), &sink, error, "webmmux", "fdsink",
                                    NULL);
  if (stream->mux == NULL)
    return FALSE;
  g_object_set (stream->mux, "streamable", TRUE, NULL);
  stream->fixes = webm_fixes_new (stream->mux);
  /* A recording is written at its own pace. */
  g_object_set (sink, "fd", STDOUT_FILENO, "sync", TRUE, NULL);
  g_autoptr (GstPad) sink_pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (sink_pad, GST_PAD_PROBE_TYPE_BUFFER, count_sent, NULL, NULL);
  return make_playback (stream, session, error);
}

Stream *
stream_new (const Session *session, SharedFrames *frames, const SourceLink *link,
            GError **error)
{
  g_autoptr (Stream) stream = g_new0 (Stream, 1);

  stream->session = session;
  stream->frames = frames;
  stream->link = link;
  /* A live stream is copied as its source muxed it: no pipeline. */
  if (session->mode == MODE_LIVE)
    stream->info = (StreamInfo) { session->width, session->height, session->fps_numerator,
                                  session->fps_denominator, session->audio, TRUE,
                                  session->duration };
  else if (!make_pipeline (stream, session, error))
    return NULL;
  return g_steal_pointer (&stream);
}

/* The reason a state change failed, from the error it left on the bus:
 * the streaming thread that failed may post it just after the change
 * returned, so it is waited for a little. */
static gboolean
state_change_failed (Stream *stream, HandlerError code, const gchar *what, GError **error)
{
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (stream->pipeline));
  g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (bus, ERROR_WAIT,
                                                               GST_MESSAGE_ERROR);
  g_autofree gchar *reason = message != NULL ? elements_describe_error (message)
                                             : g_strdup ("no reason given");

  g_set_error (error, HANDLER_ERROR, code, "%s: %s", what, reason);
  return FALSE;
}

gboolean
stream_prepare (Stream *stream, StreamInfo *info, GError **error)
{
  if (stream->pipeline == NULL)
    {
      *info = stream->info;
      return TRUE;
    }
  GstStateChangeReturn result = gst_element_set_state (stream->pipeline, GST_STATE_PAUSED);
  gint64 length;

  /* The recording is read up to its first frames. */
  if (result == GST_STATE_CHANGE_ASYNC)
    result = gst_element_get_state (stream->pipeline, NULL, NULL, PREPARE_TIMEOUT);
  if (result == GST_STATE_CHANGE_ASYNC)
    return state_change_failed (stream, HANDLER_ERROR_UNPLAYABLE,
                                "The stream was not ready in time", error);
  if (result == GST_STATE_CHANGE_FAILURE)
    return state_change_failed (stream, HANDLER_ERROR_UNPLAYABLE, "The stream cannot start",
                                error);
  /* The tracks were found on the streaming thread before the state
   * changed, which the state change's lock makes visible here. */
  if (gst_element_query_duration (stream->pipeline, GST_FORMAT_TIME, &length) && length > 0)
    stream->info.length = (gdouble) length / GST_SECOND;
  *info = stream->info;
  return TRUE;
}

static gboolean
on_message (GstBus *bus, GstMessage *message, gpointer user_data)
{
  Stream *stream = user_data;

  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    {
      g_autofree gchar *reason = elements_describe_error (message);
      g_warning ("The stream stopped: %s", reason);
    }
  else if (GST_MESSAGE_TYPE (message) != GST_MESSAGE_EOS)
    return G_SOURCE_CONTINUE;
  stream->bus_watch = 0;
  stream->on_end (stream->user_data);
  (void) bus;
  return G_SOURCE_REMOVE;
}

gboolean
stream_play (Stream *stream, StreamEndFunc on_end, gpointer user_data, GError **error)
{
  stream->on_end = on_end;
  stream->user_data = user_data;
  if (stream->pipeline == NULL)
    {
      stream->live = live_start (stream->frames, stream->link, STDOUT_FILENO, on_end, user_data);
      return TRUE;
    }
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (stream->pipeline));

  if (gst_element_set_state (stream->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return state_change_failed (stream, HANDLER_ERROR_INTERNAL, "The stream cannot play", error);
  stream->bus_watch = gst_bus_add_watch (bus, on_message, stream);
  return TRUE;
}

void
stream_set_audio (Stream *stream, const AudioSettings *settings)
{
  if (stream->volume != NULL)
    elements_set_volume (stream->volume, settings);
}

static void
send_eos (GstElement *pipeline, gpointer user_data)
{
  gst_element_send_event (pipeline, gst_event_new_eos ());
  (void) user_data;
}

/* A recording's from one of GStreamer's threads: the event waits for the
 * streaming threads, which a client that stopped reading can hold up for
 * good, and the main loop must stay free to end the session. */
void
stream_finish (Stream *stream)
{
  if (stream->live != NULL)
    live_finish (stream->live);
  else if (stream->pipeline != NULL)
    gst_element_call_async (stream->pipeline, send_eos, NULL, NULL);
}

/* The lock chain that can keep this from returning: a client that stopped
 * reading leaves fdsink's streaming thread (or the live copy's thread)
 * blocked in write(2), and for a recording with the stream lock of its
 * pad held; leaving PAUSED deactivates that pad, which takes the same
 * lock, so the state change waits for a write that never ends. The
 * records therefore do not wait for this: records_stop() writes them from
 * a deadline thread meanwhile and ends the process. */
void
stream_stop (Stream *stream)
{
  g_clear_pointer (&stream->live, live_free);
  if (stream->pipeline == NULL)
    return;
  if (stream->bus_watch != 0)
    g_source_remove (stream->bus_watch);
  stream->bus_watch = 0;
  if (gst_element_set_state (stream->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    g_warning ("The stream did not stop cleanly");
}

void
stream_free (Stream *stream)
{
  stream_stop (stream);
  g_clear_pointer (&stream->pipeline, gst_object_unref);
  g_clear_pointer (&stream->fixes, webm_fixes_free);
  g_free (stream);
}
