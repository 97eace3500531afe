/* The handler's threads beside the threads they meet in a running
 * handler: readers of the shared ring beside its writer, one viewer's feed
 * beside its source and its stream's app sources, and the records'
 * deadline thread beside a stream that stops in time or too late. Every
 * side runs in this one process, at one mapping of the ring, so that
 * ThreadSanitizer (.ci/tsan) sees both ends of each hand-over. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include "counters.h"
#include "feed.h"
#include "locks.h"
#include "records.h"
#include "shared-frames.h"
#include "source-link.h"

#define VIDEO_CAPS "video/x-vp8, width=(int)320, height=(int)240, framerate=(fraction)25/1"
#define AUDIO_CAPS "audio/x-opus, channel-mapping-family=(int)0"
#define PROFILE "320x240-25_1-opus"
#define FRAME_NS 1000000

/* The sessions folder of the test, and its counter store. */
static const gchar *folder;

/* The library's access lines go to the system log: here to stderr, where
 * a test of a subprocess reads them. <syslog.h> is left out: under
 * _FORTIFY_SOURCE the library's calls go to __syslog_chk. */
static void
record_syslog (const char *format, va_list args)
{
  g_autofree gchar *line = g_strdup_vprintf (format, args);
  fprintf (stderr, "syslog: %s\n", line);
}

void syslog (int priority, const char *format, ...);
void __syslog_chk (int priority, int flag, const char *format, ...);

void
syslog (int priority, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  record_syslog (format, args);
  va_end (args);
  (void) priority;
}

void
__syslog_chk (int priority, int flag, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  record_syslog (format, args);
  va_end (args);
  (void) priority;
  (void) flag;
}

/* Frame INDEX: video on even indexes, a key frame every twentieth, audio
 * on odd ones; its size and bytes follow from its index, so that a reader
 * can tell a whole frame from a mixed or cut one. */
static SharedFrame
frame_at (guint64 index, gsize largest)
{
  SharedTrack track = index % 2 == 0 ? SHARED_TRACK_VIDEO : SHARED_TRACK_AUDIO;
  return (SharedFrame) { index, track, track == SHARED_TRACK_AUDIO || index % 20 == 0,
                         index * FRAME_NS, FRAME_NS, 1 + (gsize) (index * 131) % largest };
}

static void
publish (SharedFrames *frames, guint64 index, gsize largest)
{
  SharedFrame frame = frame_at (index, largest);
  g_autofree guint8 *data = g_malloc (frame.size);

  for (gsize i = 0; i < frame.size; i++)
    data[i] = (guint8) (index * 7 + i);
  shared_frames_publish (frames, &frame, data);
}

static gboolean
bytes_are_whole (guint64 index, const guint8 *data, gsize size, gsize largest)
{
  if (size != frame_at (index, largest).size)
    return FALSE;
  for (gsize i = 0; i < size; i++)
    if (data[i] != (guint8) (index * 7 + i))
      return FALSE;
  return TRUE;
}

/* One reader thread's view of the race. */
typedef struct
{
  SharedFrames *frames;
  gulong pause_us;             /* held up now and then for this long */
  GThread *thread;
  SharedReadResult result;
  guint64 start, next, read, skipped, broken, disordered;
} RingReader;

static gpointer
read_ring (gpointer data)
{
  RingReader *ring = data;
  g_autoptr (GByteArray) bytes = g_byte_array_new ();
  SharedReader reader;
  SharedFrame frame;
  guint64 last = 0;

  shared_reader_init (&reader, ring->frames);
  ring->start = reader.next;
  while ((ring->result = shared_reader_next (&reader, &frame, bytes, 5000)) == SHARED_READ_FRAME)
    {
      if (!bytes_are_whole (frame.index, bytes->data, bytes->len, 3000)
          || frame.pts != frame.index * FRAME_NS)
        ring->broken++;
      if (ring->read > 0 && frame.index <= last)
        ring->disordered++;
      last = frame.index;
      if (++ring->read % 1000 == 0)
        g_usleep (ring->pause_us);
    }
  ring->next = reader.next;
  ring->skipped = reader.skipped;
  return NULL;
}

/* Readers in threads of their own, at the writer's own mapping, that the
 * writer overtakes in bursts or while they are held up: each gets only
 * whole frames, in order, and accounts for every frame from its start. */
static void
test_ring (void)
{
  enum { READERS = 3, FRAMES = 20000 };
  g_autoptr (GError) error = NULL;
  int fd = memfd_create ("threads-frames", MFD_CLOEXEC);
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, 16, 16384, VIDEO_CAPS, AUDIO_CAPS,
                                                          &error);
  RingReader readers[READERS] = { 0 };

  g_assert_cmpint (fd, >=, 0);
  g_assert_no_error (error);
  for (gint i = 0; i < READERS; i++)
    {
      readers[i].frames = frames;
      readers[i].pause_us = i * 2000;
      readers[i].thread = g_thread_new ("reader", read_ring, &readers[i]);
    }
  for (guint64 index = 0; index < FRAMES; index++)
    {
      publish (frames, index, 3000);
      if (index % 100 == 0)
        g_usleep (200);
    }
  shared_frames_close (frames);
  for (gint i = 0; i < READERS; i++)
    {
      RingReader *ring = &readers[i];
      g_thread_join (ring->thread);
      g_assert_cmpint (ring->result, ==, SHARED_READ_CLOSED);
      g_assert_cmpuint (ring->broken, ==, 0);
      g_assert_cmpuint (ring->disordered, ==, 0);
      g_assert_cmpuint (ring->next, ==, FRAMES);
      g_assert_cmpuint (ring->read + ring->skipped, ==, FRAMES - ring->start);
      g_test_message ("reader %d: %" G_GUINT64_FORMAT " frames read, %" G_GUINT64_FORMAT
                      " passed over", i, ring->read, ring->skipped);
    }
  close (fd);
}

/* How a viewer's stream ends. */
typedef enum
{
  END_CLOSED,                  /* the source closes its stream */
  END_SOURCE_GONE,             /* the source dies: its lock is free */
  END_VIEWER_LEAVES,           /* the handler stops the stream, as stream_stop() */
} Ending;

/* The source's side: a thread that publishes frames as an encoder does,
 * then ends as the case says. */
typedef struct
{
  SharedFrames *frames;
  SourceLink link;
  Ending ending;
  guint64 count;
  gint leaving;                /* atomic: the viewer has stopped */
} Source;

#define FEED_FRAMES 1000
#define FEED_LARGEST 2000

static gpointer
run_source (gpointer data)
{
  Source *source = data;
  guint64 index = 0;

  for (; index < FEED_FRAMES || (source->ending == END_VIEWER_LEAVES
                                 && !g_atomic_int_get (&source->leaving)); index++)
    {
      publish (source->frames, index, FEED_LARGEST);
      g_usleep (500);
    }
  source->count = index;
  if (source->ending == END_CLOSED)
    shared_frames_close (source->frames);
  else if (source->ending == END_SOURCE_GONE)
    source_link_clear (&source->link);
  return NULL;
}

/* Two app sources, each into an app sink that holds a few buffers, set as
 * the stream sets them: a full queue blocks the feed. */
static GstElement *
make_pipeline (GstElement *sources[SHARED_TRACK_COUNT], GstElement *sinks[SHARED_TRACK_COUNT])
{
  g_autoptr (GError) error = NULL;
  GstElement *pipeline = gst_parse_launch (
    "appsrc name=src0 ! appsink name=sink0 sync=false max-buffers=4 "
    "appsrc name=src1 ! appsink name=sink1 sync=false max-buffers=4", &error);
  static const gchar *const caps[SHARED_TRACK_COUNT] = { VIDEO_CAPS, AUDIO_CAPS };

  g_assert_no_error (error);
  for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
    {
      g_autofree gchar *source_name = g_strdup_printf ("src%d", track);
      g_autofree gchar *sink_name = g_strdup_printf ("sink%d", track);
      g_autoptr (GstCaps) track_caps = gst_caps_from_string (caps[track]);
      sources[track] = gst_bin_get_by_name (GST_BIN (pipeline), source_name);
      sinks[track] = gst_bin_get_by_name (GST_BIN (pipeline), sink_name);
      g_object_set (sources[track], "caps", track_caps, "format", GST_FORMAT_TIME,
                    "is-live", TRUE, "block", TRUE, "max-bytes", (guint64) 8192, NULL);
      /* The pipeline holds them. */
      gst_object_unref (sources[track]);
      gst_object_unref (sinks[track]);
    }
  return pipeline;
}

/* What the viewer's client got. */
typedef struct
{
  guint64 received, broken, disordered;
  guint64 last[SHARED_TRACK_COUNT];
  gboolean ended[SHARED_TRACK_COUNT];
} Received;

/* Takes a buffer of TRACK, if one comes soon; marks the track ended at
 * its end of stream. */
static void
pull (GstElement *sink, SharedTrack track, Received *got)
{
  GstSample *sample = NULL;

  g_signal_emit_by_name (sink, "try-pull-sample", (GstClockTime) (20 * GST_MSECOND), &sample);
  if (sample == NULL)
    {
      g_object_get (sink, "eos", &got->ended[track], NULL);
      return;
    }
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  guint64 index = GST_BUFFER_PTS (buffer) / FRAME_NS;
  SharedFrame frame = frame_at (index, FEED_LARGEST);
  GstMapInfo map;
  g_assert_true (gst_buffer_map (buffer, &map, GST_MAP_READ));
  if (frame.track != track || !bytes_are_whole (index, map.data, map.size, FEED_LARGEST)
      || frame.key == GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT))
    got->broken++;
  gst_buffer_unmap (buffer, &map);
  if (got->last[track] != G_MAXUINT64 && index <= got->last[track])
    got->disordered++;
  got->last[track] = index;
  got->received++;
  gst_sample_unref (sample);
}

/* A viewer's feed between its source's thread and its stream's streaming
 * threads, with a client that falls behind at first, until the stream
 * ends each way: what it hands on is whole and in order, and with the
 * source gone or closed it ends the stream, having handed on or counted
 * as skipped every frame. */
static void
test_feed (gconstpointer data)
{
  Ending ending = GPOINTER_TO_INT (data);
  g_autoptr (GError) error = NULL;
  Source source = { .ending = ending };
  SourceLink viewer;
  SourceProfile profile;

  g_assert_true (source_link_own (&source.link, folder, PROFILE, &error));
  g_assert_no_error (error);
  source.link.frame_count = 64;
  source.frames = source_link_publish (&source.link, VIDEO_CAPS, AUDIO_CAPS, &error);
  g_assert_no_error (error);
  g_assert_true (source_profile_parse (&profile, PROFILE));
  /* The viewer's own link, for the feed's check of its source; the feed
   * reads the source's mapping, not its own. */
  SharedFrames *mapped = source_link_attach (&viewer, folder, "/nonexistent", &profile, 1, 5,
                                             &error);
  g_assert_no_error (error);
  shared_frames_free (mapped);
  source_profile_clear (&profile);

  GstElement *sources[SHARED_TRACK_COUNT], *sinks[SHARED_TRACK_COUNT];
  GstElement *pipeline = make_pipeline (sources, sinks);
  g_assert_cmpint (gst_element_set_state (pipeline, GST_STATE_PLAYING), !=,
                   GST_STATE_CHANGE_FAILURE);
  if (ending != END_VIEWER_LEAVES)
    g_test_expect_message (NULL, G_LOG_LEVEL_WARNING, "The stream's source stopped");
  guint64 skipped = counters_get (COUNTER_FRAMES_SKIPPED);
  Feed *feed = feed_start (source.frames, &viewer, sources);
  GThread *thread = g_thread_new ("source", run_source, &source);

  /* Behind at first, by more than the ring holds. */
  g_usleep (300 * 1000);
  Received got = { .last = { G_MAXUINT64, G_MAXUINT64 } };
  while (!(got.ended[SHARED_TRACK_VIDEO] && got.ended[SHARED_TRACK_AUDIO])
         && !(ending == END_VIEWER_LEAVES && got.received >= 200))
    for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
      if (!got.ended[track])
        pull (sinks[track], track, &got);

  gst_element_set_state (pipeline, GST_STATE_NULL);
  feed_free (feed);
  g_atomic_int_set (&source.leaving, TRUE);
  g_thread_join (thread);
  g_test_assert_expected_messages ();
  g_assert_cmpuint (got.broken, ==, 0);
  g_assert_cmpuint (got.disordered, ==, 0);
  guint64 passed = counters_get (COUNTER_FRAMES_SKIPPED) - skipped;
  g_assert_cmpuint (passed, >, 0);
  if (ending != END_VIEWER_LEAVES)
    g_assert_cmpuint (got.received + passed, ==, source.count);
  g_test_message ("%" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT " frames handed on, %"
                  G_GUINT64_FORMAT " skipped", got.received, source.count, passed);

  gst_object_unref (pipeline);
  /* The viewer's link names the same files; the source's may be gone. */
  source_link_remove (&viewer);
  source_link_clear (&viewer);
  source_link_clear (&source.link);
  shared_frames_free (source.frames);
}

/* The stream's stop, in time or stuck as a pipeline whose client stopped
 * reading (bounded, should the deadline thread not end the process). */
static void
stop_in_time (gpointer data)
{
  (void) data;
}

static void
stop_stuck (gpointer data)
{
  g_usleep (30 * G_USEC_PER_SEC);
  (void) data;
}

/* The session's stopped records are written exactly once: by the main
 * thread when the stream stops in time, by the deadline thread, which
 * then ends the process, when it does not. */
static void
test_records_deadline (gconstpointer data)
{
  gboolean stuck = GPOINTER_TO_INT (data);

  if (g_test_subprocess ())
    {
      Records records;
      SessionMark mark;
      /* The deadline thread's warning is printed, for the parent. */
      g_log_set_always_fatal (G_LOG_FATAL_MASK);
      g_assert_true (session_mark_admit (&mark, folder, 1, locks_deadline (5), NULL));
      records_init (&records, &mark, 7, folder, PROFILE, TRUE, TRUE);
      records_start (&records);
      g_assert_cmpuint (sessions_count (folder, NULL), ==, 1);
      records.end = COUNTER_ENDED_STOPPED;
      records_stop (&records, stuck ? stop_stuck : stop_in_time, NULL);
      return;
    }
  /* In a cross build the subprocess, exec'd without it, would not run. */
  if (g_getenv ("MESON_EXE_WRAPPER") != NULL)
    {
      g_test_skip ("A subprocess does not run through the exe wrapper");
      return;
    }
  guint64 stopped = counters_get (COUNTER_ENDED_STOPPED);
  g_test_trap_subprocess (NULL, 20 * G_USEC_PER_SEC, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
  g_test_trap_assert_stderr ("*Started streaming*syslog: HTTP video/webm session terminated*");
  g_test_trap_assert_stderr_unmatched ("*session terminated*session terminated*");
  if (stuck)
    g_test_trap_assert_stderr ("*The stream did not stop in time*");
  else
    g_test_trap_assert_stderr_unmatched ("*did not stop in time*");
  g_assert_cmpuint (counters_get (COUNTER_ENDED_STOPPED), ==, stopped + 1);
  g_assert_cmpuint (sessions_count (folder, NULL), ==, 0);
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *made = NULL;

  g_test_init (&argc, &argv, NULL);
  gst_init (&argc, &argv);
  /* A subprocess works in its parent's folder. */
  folder = g_getenv ("TEST_THREADS_FOLDER");
  if (folder == NULL)
    {
      made = g_dir_make_tmp ("threads-XXXXXX", &error);
      g_assert_no_error (error);
      g_setenv ("TEST_THREADS_FOLDER", made, TRUE);
      folder = made;
    }
  g_unsetenv ("ZQ_AUDIT_LOG_FILE");
  g_assert_true (counters_open (folder, &error));
  g_assert_no_error (error);

  g_test_add_func ("/threads/ring", test_ring);
  g_test_add_data_func ("/threads/feed/closed", GINT_TO_POINTER (END_CLOSED), test_feed);
  g_test_add_data_func ("/threads/feed/source-gone", GINT_TO_POINTER (END_SOURCE_GONE),
                        test_feed);
  g_test_add_data_func ("/threads/feed/viewer-leaves", GINT_TO_POINTER (END_VIEWER_LEAVES),
                        test_feed);
  g_test_add_data_func ("/threads/records/in-time", GINT_TO_POINTER (FALSE),
                        test_records_deadline);
  g_test_add_data_func ("/threads/records/stuck", GINT_TO_POINTER (TRUE),
                        test_records_deadline);
  int status = g_test_run ();

  if (made != NULL)
    {
      g_autofree gchar *counters = g_build_filename (made, "counters", NULL);
      g_unlink (counters);
      g_rmdir (made);
    }
  return status;
}
