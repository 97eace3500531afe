/* The muxer's fixes on the installed webmmux, in-process: a short test
 * picture and tone, encoded and muxed as a source does, must come out as
 * the shared frames and players need it: the stream's header, then
 * clusters that each start at a video key frame (their start a buffer of
 * its own), every block whole in one buffer, the audio blocks keyed and
 * SimpleBlocks (all of one duration), and the blocks in time order. */
#include <gst/check/gstcheck.h>

#include "webm.h"
#include "webm-fixes.h"

#define SIMPLE_BLOCK 0xA3
#define BLOCK_GROUP 0xA0
#define KEY_FLAG 0x80
#define VIDEO_TRACK 1
#define AUDIO_TRACK 2

/* The EBML number at DATA[*AT], as webm.c reads it; -1 past SIZE. */
static gint64
number (const guint8 *data, gsize size, gsize *at, gboolean keep_marker)
{
  if (*at >= size || data[*at] == 0)
    return -1;
  gsize length = 8 - (gsize) g_bit_nth_msf (data[*at], -1);
  if (length > size - *at)
    return -1;
  guint64 value = keep_marker ? data[*at] : data[*at] & (0xFFu >> length);
  for (gsize i = 1; i < length; i++)
    value = value << 8 | data[*at + i];
  *at += length;
  return (gint64) value;
}

static void
keep_buffer (GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer user_data)
{
  GPtrArray *buffers = user_data;
  GstMapInfo map;

  fail_unless (gst_buffer_map (buffer, &map, GST_MAP_READ));
  g_ptr_array_add (buffers, g_bytes_new (map.data, map.size));
  gst_buffer_unmap (buffer, &map);
  (void) sink;
  (void) pad;
}

/* What the source's muxer writes, buffer by buffer, with the fixes. */
static GPtrArray *
mux_test_stream (void)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (
    "videotestsrc num-buffers=60 ! video/x-raw,width=64,height=48,framerate=25/1 "
    "! vp8enc deadline=1 keyframe-max-dist=10 lag-in-frames=0 ! queue "
    "! webmmux name=mux streamable=true ! fakesink name=out signal-handoffs=true sync=false "
    /* The audio a little before a picture: its codec delay takes it past. */
    "audiotestsrc num-buffers=120 samplesperbuffer=480 timestamp-offset=22500000 "
    "! audio/x-raw,rate=48000 "
    "! opusenc name=opus frame-size=60 ! queue ! mux.", &error);
  GPtrArray *buffers = g_ptr_array_new_with_free_func ((GDestroyNotify) g_bytes_unref);

  fail_unless (error == NULL, "%s", error != NULL ? error->message : "");
  GstElement *mux = gst_bin_get_by_name (GST_BIN (pipeline), "mux");
  GstElement *opus = gst_bin_get_by_name (GST_BIN (pipeline), "opus");
  GstElement *out = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  GstPad *encoded = gst_element_get_static_pad (opus, "src");
  WebmFixes *fixes = webm_fixes_new (mux);
  /* The video's pad was requested first, as in the source. */
  webm_fixes_add_audio (fixes, encoded, AUDIO_TRACK);
  g_signal_connect (out, "handoff", G_CALLBACK (keep_buffer), buffers);

  fail_unless (gst_element_set_state (pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
                                                    GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  fail_unless (message != NULL && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS);
  gst_message_unref (message);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (encoded);
  gst_object_unref (out);
  gst_object_unref (opus);
  gst_object_unref (mux);
  gst_object_unref (pipeline);
  webm_fixes_free (fixes);
  return buffers;
}

GST_START_TEST (test_muxed_as_shared)
{
  GPtrArray *buffers = mux_test_stream ();
  gint64 cluster = -1, last_time = -1;
  gboolean video_seen = FALSE, audio_ended = FALSE;
  guint clusters = 0, audio_blocks = 0;

  for (guint i = 0; i < buffers->len; i++)
    {
      gsize size, at = 0;
      const guint8 *data = g_bytes_get_data (buffers->pdata[i], &size);
      WebmTimecode timecode;
      if (webm_cluster_start (data, size, &timecode))
        {
          cluster = (gint64) timecode.value;
          video_seen = FALSE;
          clusters++;
          continue;
        }
      /* Before the first cluster: the stream's header. */
      if (cluster < 0)
        continue;
      gint64 id = number (data, size, &at, TRUE);
      gint64 length = number (data, size, &at, FALSE);
      /* A block of another duration than the track's is a BlockGroup,
       * its frame a buffer of its own: only the encoder's first (the
       * source's start, whose time the capture sets) and its last at its
       * end of stream (which a live source never reaches) may be one. */
      if (id == BLOCK_GROUP)
        {
          audio_ended = audio_blocks > 0;
          audio_blocks++;
          i++;
          continue;
        }
      fail_unless (length >= 0 && (gsize) length == size - at,
                   "buffer %u is not one whole element", i);
      /* A cluster's other elements (its PrevSize) are no blocks. */
      if (id != SIMPLE_BLOCK)
        continue;
      fail_unless (length >= 4);
      gint64 track = number (data, size, &at, FALSE);
      gint64 time = cluster + (gint16) (data[at] << 8 | data[at + 1]);
      gboolean key = (data[at + 2] & KEY_FLAG) != 0;
      if (track == VIDEO_TRACK && !video_seen)
        fail_unless (key, "cluster %u does not start at a video key frame", clusters);
      video_seen = video_seen || track == VIDEO_TRACK;
      if (track == AUDIO_TRACK)
        {
          fail_if (audio_ended, "a BlockGroup before the audio's last block");
          fail_unless (key, "audio block %u is not keyed", audio_blocks);
          audio_blocks++;
        }
      fail_unless (time >= last_time, "block at %" G_GINT64_FORMAT " ms after one at %"
                   G_GINT64_FORMAT, time, last_time);
      last_time = time;
    }
  fail_unless (clusters >= 2 && audio_blocks > 0);
  g_ptr_array_unref (buffers);
}
GST_END_TEST;

/* The handler takes the muxer's smallest picture as a constant. */
GST_START_TEST (test_min_picture)
{
  GstElementFactory *factory = gst_element_factory_find ("webmmux");
  GstCaps *vp8 = gst_caps_new_empty_simple ("video/x-vp8");
  gint width = 0, height = 0;

  fail_unless (factory != NULL);
  for (const GList *l = gst_element_factory_get_static_pad_templates (factory); l != NULL;
       l = l->next)
    {
      GstStaticPadTemplate *template = l->data;
      if (!g_str_equal (template->name_template, "video_%u"))
        continue;
      GstCaps *taken = gst_static_caps_get (&template->static_caps);
      GstCaps *caps = gst_caps_intersect (taken, vp8);
      const GstStructure *format = gst_caps_get_structure (caps, 0);
      width = gst_value_get_int_range_min (gst_structure_get_value (format, "width"));
      height = gst_value_get_int_range_min (gst_structure_get_value (format, "height"));
      gst_caps_unref (caps);
      gst_caps_unref (taken);
    }
  fail_unless_equals_int (width, WEBM_MIN_WIDTH);
  fail_unless_equals_int (height, WEBM_MIN_HEIGHT);
  gst_caps_unref (vp8);
  gst_object_unref (factory);
}
GST_END_TEST;

static Suite *
webm_fixes_suite (void)
{
  Suite *suite = suite_create ("webm-fixes");
  TCase *muxed = tcase_create ("muxed");

  tcase_set_timeout (muxed, 60);
  tcase_add_test (muxed, test_muxed_as_shared);
  tcase_add_test (muxed, test_min_picture);
  suite_add_tcase (suite, muxed);
  return suite;
}

/* ThreadSanitizer sees GStreamer's own threads only in part (GStreamer
 * is not built with it), and takes their hand-overs for races: the
 * other legs run this test. */
#if defined(__SANITIZE_THREAD__)
#define UNDER_TSAN TRUE
#elif defined(__has_feature)
#define UNDER_TSAN __has_feature (thread_sanitizer)
#else
#define UNDER_TSAN FALSE
#endif

int
main (int argc, char **argv)
{
  if (UNDER_TSAN)
    return 77;                 /* skipped */
  gst_check_init (&argc, &argv);
  return gst_check_run_suite (webm_fixes_suite (), "webm-fixes", __FILE__);
}
