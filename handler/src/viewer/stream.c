/* A live test picture and tone, or a recording, muxed as WebM (VP8 and an
 * audio codec of the configuration) onto stdout, which is the response. */
#include "stream.h"

#include <gst/gst.h>

#include "counters.h"
#include "elements.h"
#include "feed.h"
#include "handler-error.h"

/* The muxer's request pads for each kind of track. */
#define MUX_VIDEO_PAD "video_%u"
#define MUX_AUDIO_PAD "audio_%u"

/* A SimpleBlock element's ID and the key frame bit of its flags. */
#define MATROSKA_SIMPLE_BLOCK 0xA3
#define MATROSKA_KEY_FLAG 0x80

/* A live viewer's own queue of its source's frames, per track. */
#define APP_QUEUE_TIME (GST_SECOND)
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
  GstElement *app_sources[SHARED_TRACK_COUNT]; /* live: where they go */
  Feed *feed;
  guint tracks;                /* the muxer's tracks so far */
  guint audio_track;           /* the audio's track number; 0 without audio */
  GstClockTime codec_delay;    /* the audio's, written into its blocks' times */
  GstBuffer *block_header;     /* held for the frame it heads; muxer's thread */
  gboolean playback;
  StreamInfo info;             /* playback: filled as the tracks are found */
  StreamEndFunc on_end;
  gpointer user_data;
  guint bus_watch;
};

static gboolean
link_error (GError **error, const gchar *what)
{
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link %s", what);
  return FALSE;
}

/* Links ELEMENT to a new pad of the muxer from TEMPLATE (MUX_VIDEO_PAD, say).
 * The muxer numbers its tracks from 1 in the order of its pads. */
static gboolean
link_to_mux (Stream *stream, GstElement *element, const gchar *template)
{
  if (!gst_element_link_pads (element, NULL, stream->mux, template))
    return FALSE;
  stream->tracks++;
  if (g_str_equal (template, MUX_AUDIO_PAD))
    stream->audio_track = stream->tracks;
  return TRUE;
}

/* The muxer flags only video key frames as such, so players take the
 * audio for frames that need others before them (mpv: "Packets with
 * incorrect keyframe flag found"). Every audio frame can be decoded on its
 * own: its SimpleBlock gets the key flag. The muxer pushes each block's
 * header (the element's ID and size, then track, time and flags) as a
 * buffer of its own ahead of the frame. */
static GstPadProbeReturn
flag_audio_blocks (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  Stream *stream = user_data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  guint8 head[2];

  (void) pad;
  if (stream->audio_track == 0 || gst_buffer_extract (buffer, 0, head, 2) < 2
      || head[0] != MATROSKA_SIMPLE_BLOCK || head[1] == 0)
    return GST_PAD_PROBE_OK;
  /* The size's length is told by its first byte's leading zeros. */
  gsize size_length = 8 - g_bit_nth_msf (head[1], -1);
  guint8 track = 0;
  if (gst_buffer_get_size (buffer) != 1 + size_length + 4
      || gst_buffer_extract (buffer, 1 + size_length, &track, 1) < 1
      || track != (0x80 | stream->audio_track))
    return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable (buffer);
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map (buffer, &map, GST_MAP_WRITE))
    {
      map.data[1 + size_length + 3] |= MATROSKA_KEY_FLAG;
      gst_buffer_unmap (buffer, &map);
    }
  return GST_PAD_PROBE_OK;
}

/* A block's header joins its frame in one buffer: the sink then writes
 * each block at once, and the web server wakes once per block instead of
 * twice (measured: half of its reads and of its TLS records were these
 * few bytes). The muxer pushes the frame right after its header. */
static GstPadProbeReturn
join_block_header (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  Stream *stream = user_data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  guint8 id = 0;

  (void) pad;
  if (stream->block_header == NULL)
    {
      if (gst_buffer_get_size (buffer) > 16 || gst_buffer_extract (buffer, 0, &id, 1) < 1
          || id != MATROSKA_SIMPLE_BLOCK)
        return GST_PAD_PROBE_OK;
      stream->block_header = gst_buffer_ref (buffer);
      return GST_PAD_PROBE_DROP;
    }
  GstBuffer *joined = gst_buffer_append (g_steal_pointer (&stream->block_header),
                                         gst_buffer_ref (buffer));
  gst_buffer_copy_into (joined, buffer, GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
  gst_buffer_unref (buffer);
  GST_PAD_PROBE_INFO_DATA (info) = joined;
  return GST_PAD_PROBE_OK;
}

/* The codec delay of Opus CAPS: the pre-skip of their OpusHead, in 48 kHz
 * samples (bytes 10 and 11, little-endian); 0 for other audio. */
static GstClockTime
codec_delay (const GstCaps *caps)
{
  const GstStructure *format = gst_caps_get_structure (caps, 0);
  const GValue *headers = gst_structure_get_value (format, "streamheader");
  guint8 pre_skip[2];

  if (!gst_structure_has_name (format, "audio/x-opus") || headers == NULL
      || !GST_VALUE_HOLDS_ARRAY (headers) || gst_value_array_get_size (headers) == 0)
    return 0;
  const GValue *head = gst_value_array_get_value (headers, 0);
  if (!GST_VALUE_HOLDS_BUFFER (head)
      || gst_buffer_extract (gst_value_get_buffer (head), 10, pre_skip, 2) < 2)
    return 0;
  return gst_util_uint64_scale (pre_skip[0] | pre_skip[1] << 8, GST_SECOND, 48000);
}

/* The muxer takes the buffer of the earliest decoding time next, but
 * writes an Opus block at its time plus the codec delay: an audio block
 * then lands a few milliseconds after the video block written next. The
 * audio's decoding time is set to the time its block is written at, so
 * that the muxer writes the blocks in time order. */
static GstPadProbeReturn
time_audio_as_written (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  Stream *stream = user_data;

  (void) pad;
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
      GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
      GstCaps *caps;
      if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS)
        {
          gst_event_parse_caps (event, &caps);
          stream->codec_delay = codec_delay (caps);
        }
      return GST_PAD_PROBE_OK;
    }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  if (stream->codec_delay == 0 || !GST_BUFFER_PTS_IS_VALID (buffer))
    return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable (buffer);
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  /* As the muxer does: a time within the delay is written as 0. */
  GstClockTime time = GST_BUFFER_PTS (buffer);
  GST_BUFFER_DTS (buffer) = time > stream->codec_delay ? time + stream->codec_delay : 0;
  return GST_PAD_PROBE_OK;
}

/* The muxer takes the first audio block's duration plus the codec delay
 * as the track's default, and writes every block of another duration in
 * a group of its own, not as a SimpleBlock. An encoder's first frame is
 * shortened by the delay; a live viewer's first is a whole frame of a
 * running source, so it is shortened alike (the player skips the delay's
 * samples at the start). Once. */
static GstPadProbeReturn
shorten_first_audio (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  Stream *stream = user_data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);

  (void) pad;
  if (GST_BUFFER_DURATION_IS_VALID (buffer) && GST_BUFFER_DURATION (buffer) > stream->codec_delay)
    {
      buffer = gst_buffer_make_writable (buffer);
      GST_PAD_PROBE_INFO_DATA (info) = buffer;
      GST_BUFFER_DURATION (buffer) -= stream->codec_delay;
    }
  return GST_PAD_PROBE_REMOVE;
}

/* Sets the decoding times of the encoded audio leaving ELEMENT (its
 * encoder, or the app source of a source's encoded audio). */
static void
time_audio_from (Stream *stream, GstElement *element)
{
  g_autoptr (GstPad) encoded = gst_element_get_static_pad (element, "src");

  gst_pad_add_probe (encoded, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                     time_audio_as_written, stream, NULL);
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
  time_audio_from (stream, stream->audio_out);
  return first;
}

/* An app source of the live stream's TRACK, with the caps its source
 * wrote, linked to a new muxer pad of TEMPLATE. */
static gboolean
make_app_source (Stream *stream, SharedTrack track, const gchar *template, GError **error)
{
  g_autoptr (GstCaps) caps = gst_caps_from_string (shared_frames_caps (stream->frames, track));
  GstElement *source = caps != NULL ? elements_add (GST_BIN (stream->pipeline), "appsrc", error)
                                    : NULL;

  if (caps == NULL)
    g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL,
                 "The stream's source wrote caps that do not parse");
  if (source == NULL)
    return FALSE;
  /* A full queue holds the feed, never the source: a viewer whose client
   * reads too slowly falls behind in the source's frames, not here, and
   * skips to the newest key frame once it is further behind than those. */
  g_object_set (source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE,
                "block", TRUE, "max-bytes", (guint64) (1u << 20), "max-time", APP_QUEUE_TIME,
                NULL);
  stream->app_sources[track] = source;
  if (track == SHARED_TRACK_AUDIO)
    {
      g_autoptr (GstPad) pad = gst_element_get_static_pad (source, "src");
      time_audio_from (stream, source);
      gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, shorten_first_audio, stream, NULL);
    }
  return link_to_mux (stream, source, template) || link_error (error, "the source's frames");
}

/* The frames of the profile's source, encoded once for all its viewers,
 * muxed into this viewer's own container. */
static gboolean
make_live (Stream *stream, const Session *session, GError **error)
{
  if (!make_app_source (stream, SHARED_TRACK_VIDEO, MUX_VIDEO_PAD, error))
    return FALSE;
  stream->info = (StreamInfo) { session->width, session->height, session->fps_numerator,
                                session->fps_denominator, session->audio, TRUE,
                                session->duration };
  return !session->audio || make_app_source (stream, SHARED_TRACK_AUDIO, MUX_AUDIO_PAD, error);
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
  static const gchar *const elements[] = { "webmmux", "fdsink", "appsrc" };

  for (gsize i = 0; i < G_N_ELEMENTS (elements); i++)
    {
      g_autoptr (GstElementFactory) factory = gst_element_factory_find (elements[i]);
      if (factory == NULL)
        {
          g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL,
                       "Missing GStreamer element '%s'", elements[i]);
          return FALSE;
        }
    }
  return !session->audio || elements_audio_encoder (session->codec, error) != NULL;
}

/* The least value of FIELD's range in CAPS' first structure;
 * 1 when it names none. */
static guint
min_of_range (const GstCaps *caps, const gchar *field)
{
  const GValue *range = gst_caps_is_empty (caps) ? NULL
                        : gst_structure_get_value (gst_caps_get_structure (caps, 0), field);

  return range != NULL && GST_VALUE_HOLDS_INT_RANGE (range)
         ? (guint) MAX (1, gst_value_get_int_range_min (range)) : 1;
}

void
stream_min_picture (guint *width, guint *height)
{
  g_autoptr (GstElementFactory) factory = gst_element_factory_find ("webmmux");

  *width = *height = 1;
  if (factory == NULL)
    return;
  for (const GList *l = gst_element_factory_get_static_pad_templates (factory); l != NULL;
       l = l->next)
    {
      GstStaticPadTemplate *template = l->data;
      if (!g_str_equal (template->name_template, MUX_VIDEO_PAD))
        continue;
      g_autoptr (GstCaps) taken = gst_static_caps_get (&template->static_caps);
      g_autoptr (GstCaps) vp8 = gst_caps_new_empty_simple ("video/x-vp8");
      g_autoptr (GstCaps) caps = gst_caps_intersect (taken, vp8);
      *width = min_of_range (caps, "width");
      *height = min_of_range (caps, "height");
    }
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

Stream *
stream_new (const Session *session, SharedFrames *frames, const SourceLink *link,
            GError **error)
{
  g_autoptr (Stream) stream = g_new0 (Stream, 1);
  GstElement *sink;

  stream->session = session;
  stream->frames = frames;
  stream->link = link;
  stream->pipeline = gst_pipeline_new ("stream");
  stream->mux = elements_add_chain (GST_BIN (stream->pipeline), &sink, error, "webmmux", "fdsink",
                                    NULL);
  if (stream->mux == NULL)
    return NULL;
  g_object_set (stream->mux, "streamable", TRUE, NULL);
  g_autoptr (GstPad) muxed = gst_element_get_static_pad (stream->mux, "src");
  gst_pad_add_probe (muxed, GST_PAD_PROBE_TYPE_BUFFER, flag_audio_blocks, stream, NULL);
  gst_pad_add_probe (muxed, GST_PAD_PROBE_TYPE_BUFFER, join_block_header, stream, NULL);
  /* A live stream is written as it comes; a recording at its own pace. */
  g_object_set (sink, "fd", 1, "sync", session->mode == MODE_PLAYBACK, NULL);
  g_autoptr (GstPad) sink_pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (sink_pad, GST_PAD_PROBE_TYPE_BUFFER, count_sent, NULL, NULL);
  if (session->mode == MODE_LIVE ? !make_live (stream, session, error)
                                 : !make_playback (stream, session, error))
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
  HandlerError code = stream->playback ? HANDLER_ERROR_UNPLAYABLE : HANDLER_ERROR_INTERNAL;
  GstStateChangeReturn result = gst_element_set_state (stream->pipeline, GST_STATE_PAUSED);
  gint64 length;

  /* A recording is read up to its first frames; a live source waits. */
  if (result == GST_STATE_CHANGE_ASYNC)
    result = gst_element_get_state (stream->pipeline, NULL, NULL, PREPARE_TIMEOUT);
  if (result == GST_STATE_CHANGE_ASYNC)
    return state_change_failed (stream, code, "The stream was not ready in time", error);
  if (result == GST_STATE_CHANGE_FAILURE)
    return state_change_failed (stream, code, "The stream cannot start", error);
  /* The tracks were found on the streaming thread before the state
   * changed, which the state change's lock makes visible here. */
  if (stream->playback && gst_element_query_duration (stream->pipeline, GST_FORMAT_TIME, &length)
      && length > 0)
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
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (stream->pipeline));

  if (gst_element_set_state (stream->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return state_change_failed (stream, HANDLER_ERROR_INTERNAL, "The stream cannot play", error);
  stream->on_end = on_end;
  stream->user_data = user_data;
  stream->bus_watch = gst_bus_add_watch (bus, on_message, stream);
  if (stream->frames != NULL)
    stream->feed = feed_start (stream->frames, stream->link, stream->app_sources);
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

/* From one of GStreamer's threads: the event waits for the streaming
 * threads, which a client that stopped reading can hold up for good, and
 * the main loop must stay free to end the session. */
void
stream_finish (Stream *stream)
{
  gst_element_call_async (stream->pipeline, send_eos, NULL, NULL);
}

/* The lock chain that can keep this from returning: a client that stopped
 * reading leaves fdsink's streaming thread blocked in write(2) with the
 * stream lock of its pad held; leaving PAUSED deactivates that pad, which
 * takes the same lock, so the state change waits for a write that never
 * ends. The records therefore do not wait for this: records_stop() writes
 * them from a deadline thread meanwhile and ends the process. */
void
stream_stop (Stream *stream)
{
  if (stream->bus_watch != 0)
    g_source_remove (stream->bus_watch);
  stream->bus_watch = 0;
  if (gst_element_set_state (stream->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    g_warning ("The stream did not stop cleanly");
  /* Stopped, the app sources no longer hold the feed. */
  g_clear_pointer (&stream->feed, feed_free);
}

void
stream_free (Stream *stream)
{
  stream_stop (stream);
  gst_object_unref (stream->pipeline);
  g_clear_pointer (&stream->block_header, gst_buffer_unref);
  g_free (stream);
}
