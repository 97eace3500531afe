/* Pad probes that mend the muxer's output: see webm-fixes.h. They rely
 * on how webmmux pushes a block: its header (the element's ID and size,
 * then track, time and flags) as a buffer of its own, then the frame. */
#include "webm-fixes.h"

/* A SimpleBlock element's ID and the key frame bit of its flags. */
#define MATROSKA_SIMPLE_BLOCK 0xA3
#define MATROSKA_KEY_FLAG 0x80

struct _WebmFixes
{
  guint audio_track;
  GstClockTime codec_delay;    /* the audio's, written into its blocks' times */
  GstBuffer *block_header;     /* held for the frame it heads; muxer's thread */
};

/* The muxer flags only video key frames as such, so players take the
 * audio for frames that need others before them (mpv: "Packets with
 * incorrect keyframe flag found"). Every audio frame can be decoded on its
 * own: its SimpleBlock gets the key flag. */
static GstPadProbeReturn
flag_audio_blocks (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  WebmFixes *fixes = user_data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  guint8 head[2];

  (void) pad;
  if (fixes->audio_track == 0 || gst_buffer_extract (buffer, 0, head, 2) < 2
      || head[0] != MATROSKA_SIMPLE_BLOCK || head[1] == 0)
    return GST_PAD_PROBE_OK;
  /* The size's length is told by its first byte's leading zeros. */
  gsize size_length = 8 - g_bit_nth_msf (head[1], -1);
  guint8 track = 0;
  if (gst_buffer_get_size (buffer) != 1 + size_length + 4
      || gst_buffer_extract (buffer, 1 + size_length, &track, 1) < 1
      || track != (0x80 | fixes->audio_track))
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

/* A block's header joins its frame in one buffer: each block is then one
 * piece of a source's shared stream, and a handler writes it at once,
 * so that the web server wakes once per block instead of twice
 * (measured: half of its reads and of its TLS records were these few
 * bytes). The muxer pushes the frame right after its header. */
static GstPadProbeReturn
join_block_header (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  WebmFixes *fixes = user_data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  guint8 id = 0;

  (void) pad;
  if (fixes->block_header == NULL)
    {
      if (gst_buffer_get_size (buffer) > 16 || gst_buffer_extract (buffer, 0, &id, 1) < 1
          || id != MATROSKA_SIMPLE_BLOCK)
        return GST_PAD_PROBE_OK;
      fixes->block_header = gst_buffer_ref (buffer);
      return GST_PAD_PROBE_DROP;
    }
  GstBuffer *joined = gst_buffer_append (g_steal_pointer (&fixes->block_header),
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
  WebmFixes *fixes = user_data;

  (void) pad;
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
      GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
      GstCaps *caps;
      if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS)
        {
          gst_event_parse_caps (event, &caps);
          fixes->codec_delay = codec_delay (caps);
        }
      return GST_PAD_PROBE_OK;
    }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  if (fixes->codec_delay == 0 || !GST_BUFFER_PTS_IS_VALID (buffer))
    return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable (buffer);
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  /* As the muxer does: a time within the delay is written as 0. */
  GstClockTime time = GST_BUFFER_PTS (buffer);
  GST_BUFFER_DTS (buffer) = time > fixes->codec_delay ? time + fixes->codec_delay : 0;
  return GST_PAD_PROBE_OK;
}

WebmFixes *
webm_fixes_new (GstElement *mux)
{
  WebmFixes *fixes = g_new0 (WebmFixes, 1);
  g_autoptr (GstPad) muxed = gst_element_get_static_pad (mux, "src");

  /* In this order: the key flag is set on the header alone. */
  gst_pad_add_probe (muxed, GST_PAD_PROBE_TYPE_BUFFER, flag_audio_blocks, fixes, NULL);
  gst_pad_add_probe (muxed, GST_PAD_PROBE_TYPE_BUFFER, join_block_header, fixes, NULL);
  return fixes;
}

void
webm_fixes_add_audio (WebmFixes *fixes, GstPad *pad, guint track)
{
  fixes->audio_track = track;
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                     time_audio_as_written, fixes, NULL);
}

void
webm_fixes_free (WebmFixes *fixes)
{
  g_clear_pointer (&fixes->block_header, gst_buffer_unref);
  g_free (fixes);
}
