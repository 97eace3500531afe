/* The source's recording: see recorder.h. */
#define _GNU_SOURCE
#include "recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "counters.h"
#include "elements.h"
#include "handler-error.h"

#define PART_SUFFIX ".part"
#define SEGMENT_SUFFIX ".webm"
/* The frames a recording that falls behind may hold before it loses some. */
#define QUEUE_BYTES (8u << 20)
/* How long the last segment may take to be completed at the end. */
#define FINISH_WAIT (3 * GST_SECOND)
/* How long a repair may take. */
#define REPAIR_WAIT (30 * GST_SECOND)
/* Names below this are not times: the files stored for playback by hand
 * (54.webm), which the recording leaves alone. */
#define FIRST_START 1000000000u
/* The share of the byte limit one segment may take: the limits are kept
 * with the segment being written counted at this size, so a segment is
 * also cut at it. */
#define SEGMENT_SHARE 4

typedef struct
{
  guint64 start;               /* Unix seconds, its name */
  guint64 size;
} Segment;

struct _Recorder
{
  const RecordingSettings *settings;
  GstElement *pipeline;
  GstElement *sources[RECORDER_TRACKS]; /* appsrc; NULL for no audio */
  guint64 segment_bytes;       /* the most a segment takes */
  guint bus_watch, timer;
  gint stopped;                /* atomic: frames are no longer taken */

  /* Under the lock: the streaming threads open segments, the main loop
   * completes and removes them. */
  GMutex lock;
  GArray *segments;            /* of Segment: the complete ones, oldest first */
  guint64 total_bytes;
  guint64 last_start;
  gboolean caps_set[RECORDER_TRACKS];
  gboolean started;            /* the first key frame came */
  GstClockTime first;          /* its time */
  GstClockTime newest;         /* the newest frame's time taken */
};

gboolean
recording_settings_read (const Settings *static_settings, RecordingSettings *settings,
                         GError **error)
{
  const gchar *missing = static_settings->recording_profile == NULL ? "[recording] profile"
                         : static_settings->segment == 0 ? "[recording] segment"
                         : static_settings->max_bytes == 0 ? "[recording] max-bytes"
                         : static_settings->max_age == 0 ? "[recording] max-age"
                         : static_settings->recordings == NULL ? "[session] recordings"
                         : NULL;

  *settings = (RecordingSettings) { 0 };
  settings->enabled = static_settings->recording;
  if (!settings->enabled)
    return TRUE;
  if (missing != NULL)
    {
      g_set_error (error, SETTINGS_ERROR, SETTINGS_ERROR_VALUE, "%s must be set to record",
                   missing);
      settings->enabled = FALSE;
      return FALSE;
    }
  settings->profile = g_strdup (static_settings->recording_profile);
  settings->dir = g_strdup (static_settings->recordings);
  settings->segment_seconds = (guint) static_settings->segment;
  settings->max_bytes = static_settings->max_bytes;
  settings->max_age_seconds = static_settings->max_age;
  return TRUE;
}

void
recording_settings_clear (RecordingSettings *settings)
{
  g_clear_pointer (&settings->profile, g_free);
  g_clear_pointer (&settings->dir, g_free);
}

static gchar *
segment_path (const Recorder *recorder, guint64 start, const gchar *suffix)
{
  g_autofree gchar *name = g_strdup_printf ("%" G_GUINT64_FORMAT SEGMENT_SUFFIX "%s", start,
                                            suffix);
  return g_build_filename (recorder->settings->dir, name, NULL);
}

/* The start time a segment's NAME gives, before SUFFIX; FALSE for any
 * other name, also for a file stored by hand. */
static gboolean
parse_name (const gchar *name, const gchar *suffix, guint64 *start)
{
  g_autofree gchar *ending = g_strconcat (SEGMENT_SUFFIX, suffix, NULL);
  gchar *end = NULL;

  if (!g_ascii_isdigit (name[0]))
    return FALSE;
  *start = g_ascii_strtoull (name, &end, 10);
  return end != NULL && g_str_equal (end, ending) && *start >= FIRST_START;
}

/* Removes the oldest segment. Under the lock. */
static void
remove_oldest (Recorder *recorder, const gchar *why)
{
  Segment oldest = g_array_index (recorder->segments, Segment, 0);
  g_autofree gchar *path = segment_path (recorder, oldest.start, "");

  g_array_remove_index (recorder->segments, 0);
  if (g_unlink (path) != 0 && errno != ENOENT)
    g_warning ("Cannot remove the recording %s: %s", path, g_strerror (errno));
  recorder->total_bytes -= oldest.size;
  counters_add (COUNTER_RECORDINGS_REMOVED, 1);
  g_info ("Recording %" G_GUINT64_FORMAT " removed: %s", oldest.start, why);
}

/* Keeps the complete segments within the age limit, and within the byte
 * limit with RESERVE bytes more for the one being written. Under the lock. */
static void
keep_limits (Recorder *recorder, guint64 reserve)
{
  const RecordingSettings *settings = recorder->settings;
  guint64 now = (guint64) (g_get_real_time () / G_USEC_PER_SEC);

  while (recorder->segments->len > 0)
    {
      const Segment *oldest = &g_array_index (recorder->segments, Segment, 0);
      if (oldest->start + settings->max_age_seconds < now)
        remove_oldest (recorder, "over the age limit");
      else if (recorder->total_bytes + reserve > settings->max_bytes)
        remove_oldest (recorder, "over the byte limit");
      else
        break;
    }
}

/* A complete segment joins the list, in the order of their starts. Under
 * the lock. */
static void
add_segment (Recorder *recorder, guint64 start, guint64 size)
{
  Segment segment = { start, size };
  guint at = recorder->segments->len;

  while (at > 0 && g_array_index (recorder->segments, Segment, at - 1).start > start)
    at--;
  g_array_insert_val (recorder->segments, at, segment);
  recorder->total_bytes += size;
  recorder->last_start = MAX (recorder->last_start, start);
}

/* Renames the written file FROM to TO, its data on the disk first and the
 * new name after, so that a power loss leaves either the unfinished file
 * or the complete one; STATUS gets its size. FALSE with errno set. */
static gboolean
complete_file (const gchar *from, const gchar *to, GStatBuf *status)
{
  int fd = g_open (from, O_RDONLY | O_CLOEXEC, 0);
  gboolean written = fd >= 0 && fsync (fd) == 0 && fstat (fd, status) == 0;
  int saved = errno;

  if (fd >= 0)
    close (fd);
  errno = saved;
  if (!written || g_rename (from, to) != 0)
    return FALSE;
  g_autofree gchar *dir_path = g_path_get_dirname (to);
  int dir = g_open (dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0)
    {
      fsync (dir);
      close (dir);
    }
  return TRUE;
}

/* Each track through a queue of its own: the muxer waits for every
 * track, and the demuxer feeds them all from one thread. */
static void
on_repair_track (GstElement *demuxer, GstPad *pad, gpointer mux)
{
  g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, NULL);
  const gchar *kind = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  GstElement *pipeline = GST_ELEMENT (gst_element_get_parent (demuxer));
  GstElement *queue = elements_add (GST_BIN (pipeline), "queue", NULL);
  g_autoptr (GstPad) in = queue != NULL ? gst_element_get_static_pad (queue, "sink") : NULL;

  if (queue == NULL || !gst_element_link_pads (queue, "src", mux, g_str_has_prefix (kind, "video/")
                                               ? "video_%u" : "audio_%u")
      || !gst_element_sync_state_with_parent (queue) || gst_pad_link (pad, in) != GST_PAD_LINK_OK)
    g_warning ("A track of an unfinished recording cannot be repaired");
  gst_object_unref (pipeline);
}

/* The frames of the unfinished segment PART written again into DONE,
 * which then has its duration and Cues. */
static gboolean
remux (const gchar *part, const gchar *done)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GstElement) pipeline = gst_pipeline_new ("repair");
  GstElement *demuxer, *sink;
  GstElement *source = elements_add_chain (GST_BIN (pipeline), &demuxer, &error, "filesrc",
                                           "matroskademux", NULL);
  GstElement *mux = source != NULL
                    ? elements_add_chain (GST_BIN (pipeline), &sink, &error, "webmmux",
                                          "filesink", NULL) : NULL;

  if (mux == NULL)
    {
      g_warning ("Cannot repair %s: %s", part, error->message);
      return FALSE;
    }
  g_object_set (source, "location", part, NULL);
  g_object_set (sink, "location", done, NULL);
  g_signal_connect (demuxer, "pad-added", G_CALLBACK (on_repair_track), mux);
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (pipeline));
  gboolean playing = gst_element_set_state (pipeline, GST_STATE_PLAYING)
                     != GST_STATE_CHANGE_FAILURE;
  g_autoptr (GstMessage) message = playing
      ? gst_bus_timed_pop_filtered (bus, REPAIR_WAIT, GST_MESSAGE_EOS | GST_MESSAGE_ERROR) : NULL;
  gboolean repaired = message != NULL && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS;
  if (message != NULL && !repaired)
    {
      g_autofree gchar *text = elements_describe_error (message);
      g_info ("The unfinished recording %s cannot be repaired: %s", part, text);
    }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  return repaired;
}

/* An unfinished segment of an earlier run, START.webm.part: repaired
 * into START.webm, or removed. Under the lock. */
static void
repair (Recorder *recorder, guint64 start)
{
  g_autofree gchar *part = segment_path (recorder, start, PART_SUFFIX);
  g_autofree gchar *done = segment_path (recorder, start, "");
  g_autofree gchar *fixed = segment_path (recorder, start, ".repair");
  GStatBuf status;

  if (remux (part, fixed) && g_stat (fixed, &status) == 0 && status.st_size > 0
      && complete_file (fixed, done, &status))
    {
      g_info ("Recording %" G_GUINT64_FORMAT " was unfinished: repaired", start);
      add_segment (recorder, start, (guint64) status.st_size);
    }
  else
    g_info ("Recording %" G_GUINT64_FORMAT " was unfinished: removed", start);
  g_unlink (fixed);
  g_unlink (part);
}

/* The segments in the folder, the unfinished ones repaired first. Under
 * the lock. */
static gboolean
read_folder (Recorder *recorder, GError **error)
{
  g_autoptr (GDir) dir = g_dir_open (recorder->settings->dir, 0, error);
  const gchar *name;
  guint64 start;
  GStatBuf status;
  g_autoptr (GArray) parts = g_array_new (FALSE, FALSE, sizeof (guint64));

  if (dir == NULL)
    return FALSE;
  while ((name = g_dir_read_name (dir)) != NULL)
    {
      g_autofree gchar *path = g_build_filename (recorder->settings->dir, name, NULL);
      if (parse_name (name, PART_SUFFIX, &start))
        g_array_append_val (parts, start);
      else if (parse_name (name, "", &start) && g_stat (path, &status) == 0)
        add_segment (recorder, start, (guint64) status.st_size);
    }
  for (guint i = 0; i < parts->len; i++)
    repair (recorder, g_array_index (parts, guint64, i));
  return TRUE;
}

/* A new segment opens with the frame SAMPLE: its name is the time it was
 * captured, and the limits make room for it first. On the muxer's
 * streaming thread. */
static gchar *
on_format_location (GstElement *sink, guint fragment, GstSample *sample, gpointer user_data)
{
  Recorder *recorder = user_data;
  GstBuffer *first = sample != NULL ? gst_sample_get_buffer (sample) : NULL;

  g_mutex_lock (&recorder->lock);
  gint64 now = g_get_real_time ();
  /* The frame waited in the muxer's queue since it was captured. */
  if (first != NULL && GST_BUFFER_PTS_IS_VALID (first) && recorder->newest != GST_CLOCK_TIME_NONE
      && recorder->newest > GST_BUFFER_PTS (first))
    now -= (gint64) ((recorder->newest - GST_BUFFER_PTS (first)) / GST_USECOND);
  guint64 start = MAX ((guint64) (now / G_USEC_PER_SEC), recorder->last_start + 1);
  recorder->last_start = start;
  keep_limits (recorder, recorder->segment_bytes);
  g_mutex_unlock (&recorder->lock);
  (void) sink;
  (void) fragment;
  return segment_path (recorder, start, PART_SUFFIX);
}

/* A segment is complete: it takes its name. Main thread. */
static void
complete_segment (Recorder *recorder, const GstStructure *closed)
{
  const gchar *part = gst_structure_get_string (closed, "location");
  g_autofree gchar *name = part != NULL ? g_path_get_basename (part) : NULL;
  guint64 start;
  GStatBuf status;

  if (name == NULL || !parse_name (name, PART_SUFFIX, &start))
    return;
  g_autofree gchar *done = segment_path (recorder, start, "");
  if (!complete_file (part, done, &status))
    {
      g_warning ("The recording %s cannot be completed: %s", part, g_strerror (errno));
      counters_add (COUNTER_RECORDING_FAILURES, 1);
      return;
    }
  g_mutex_lock (&recorder->lock);
  add_segment (recorder, start, (guint64) status.st_size);
  /* The next segment is being written already. */
  keep_limits (recorder, recorder->segment_bytes);
  g_mutex_unlock (&recorder->lock);
  counters_add (COUNTER_RECORDED_SEGMENTS, 1);
  counters_add (COUNTER_RECORDED_BYTES, (guint64) status.st_size);
  g_debug ("Recording %" G_GUINT64_FORMAT " complete: %" G_GUINT64_FORMAT " bytes", start,
           (guint64) status.st_size);
}

/* The recording cannot go on (a full disk, say): it stops, and its
 * unfinished segment goes. The source streams on. Main thread. */
static void
stop_recording (Recorder *recorder, GstMessage *message)
{
  g_autofree gchar *text = elements_describe_error (message);

  g_atomic_int_set (&recorder->stopped, TRUE);
  g_warning ("The recording of %s stopped: %s", recorder->settings->profile, text);
  counters_add (COUNTER_RECORDING_FAILURES, 1);
  gst_element_set_state (recorder->pipeline, GST_STATE_NULL);
  /* The segment being written is the newest .part. */
  g_mutex_lock (&recorder->lock);
  g_autofree gchar *part = segment_path (recorder, recorder->last_start, PART_SUFFIX);
  g_mutex_unlock (&recorder->lock);
  g_unlink (part);
}

static gboolean
on_message (GstBus *bus, GstMessage *message, gpointer user_data)
{
  Recorder *recorder = user_data;
  const GstStructure *structure = gst_message_get_structure (message);

  (void) bus;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ELEMENT && structure != NULL
      && gst_structure_has_name (structure, "splitmuxsink-fragment-closed"))
    complete_segment (recorder, structure);
  else if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    {
      stop_recording (recorder, message);
      recorder->bus_watch = 0;
      return G_SOURCE_REMOVE;
    }
  return G_SOURCE_CONTINUE;
}

/* Once a second: segments past the age limit go, even between segments. */
static gboolean
on_tick (gpointer user_data)
{
  Recorder *recorder = user_data;

  g_mutex_lock (&recorder->lock);
  keep_limits (recorder, recorder->segment_bytes);
  g_mutex_unlock (&recorder->lock);
  return G_SOURCE_CONTINUE;
}

static GstElement *
make_track (Recorder *recorder, RecorderTrack track, GstElement *muxer, const gchar *pad,
            GError **error)
{
  GstElement *source = elements_add (GST_BIN (recorder->pipeline), "appsrc", error);

  if (source == NULL)
    return NULL;
  /* A full queue drops the newest frames: the recording falls behind,
   * never the source's streaming threads. */
  g_object_set (source, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", FALSE,
                "max-bytes", (guint64) QUEUE_BYTES, "leaky-type", 1 /* upstream */, NULL);
  if (!gst_element_link_pads (source, "src", muxer, pad))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link the recording");
      return NULL;
    }
  recorder->sources[track] = source;
  return source;
}

static gboolean
make_pipeline (Recorder *recorder, gboolean audio, GError **error)
{
  const RecordingSettings *settings = recorder->settings;
  GstElement *segments = elements_add (GST_BIN (recorder->pipeline), "splitmuxsink", error);

  if (segments == NULL)
    return FALSE;
  g_autoptr (GstStructure) muxer = gst_structure_new ("properties", "offset-to-zero",
                                                      G_TYPE_BOOLEAN, TRUE, NULL);
  /* Each segment starts at 0, at a key frame (the muxer cuts only there). */
  g_object_set (segments, "async-finalize", TRUE, "muxer-factory", "webmmux",
                "muxer-properties", muxer,
                "max-size-time", (guint64) settings->segment_seconds * GST_SECOND,
                "max-size-bytes", recorder->segment_bytes, NULL);
  g_signal_connect (segments, "format-location-full", G_CALLBACK (on_format_location), recorder);
  return make_track (recorder, RECORDER_VIDEO, segments, "video", error) != NULL
         && (!audio || make_track (recorder, RECORDER_AUDIO, segments, "audio_%u",
                                   error) != NULL);
}

Recorder *
recorder_new (const RecordingSettings *settings, gboolean audio, GError **error)
{
  g_autoptr (Recorder) recorder = g_new0 (Recorder, 1);
  g_autoptr (GError) folder_error = NULL;

  recorder->settings = settings;
  recorder->segment_bytes = MAX (settings->max_bytes / SEGMENT_SHARE, 1);
  recorder->newest = GST_CLOCK_TIME_NONE;
  g_mutex_init (&recorder->lock);
  recorder->segments = g_array_new (FALSE, FALSE, sizeof (Segment));
  recorder->pipeline = gst_pipeline_new ("recording");
  g_mutex_lock (&recorder->lock);
  gboolean read = read_folder (recorder, &folder_error);
  if (read)
    keep_limits (recorder, recorder->segment_bytes);
  g_mutex_unlock (&recorder->lock);
  if (!read)
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "%s", folder_error->message);
      return NULL;
    }
  if (!make_pipeline (recorder, audio, error))
    return NULL;
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (recorder->pipeline));
  recorder->bus_watch = gst_bus_add_watch (bus, on_message, recorder);
  recorder->timer = g_timeout_add_seconds (1, on_tick, recorder);
  if (gst_element_set_state (recorder->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "The recording does not start");
      return NULL;
    }
  g_info ("Recording of %s started in %s: segments of %u s, at most %" G_GUINT64_FORMAT
          " bytes and %" G_GUINT64_FORMAT " s", settings->profile, settings->dir,
          settings->segment_seconds, settings->max_bytes, settings->max_age_seconds);
  return g_steal_pointer (&recorder);
}

/* Whether a frame of TRACK goes to the recording, which starts at a
 * video key frame; its track's caps are set with the first. Under the
 * lock. */
static gboolean
take_frame (Recorder *recorder, RecorderTrack track, GstPad *pad, GstBuffer *buffer)
{
  if (!recorder->caps_set[track])
    {
      g_autoptr (GstCaps) caps = gst_pad_get_current_caps (pad);
      if (caps == NULL)
        return FALSE;
      g_object_set (recorder->sources[track], "caps", caps, NULL);
      recorder->caps_set[track] = TRUE;
    }
  if (!recorder->started && track == RECORDER_VIDEO
      && !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT))
    {
      recorder->started = TRUE;
      recorder->first = GST_BUFFER_PTS (buffer);
    }
  if (!recorder->started || !GST_BUFFER_PTS_IS_VALID (buffer))
    return recorder->started;
  /* Sound from before the first picture would start the file before its
   * key frame. */
  if (GST_CLOCK_TIME_IS_VALID (recorder->first) && GST_BUFFER_PTS (buffer) < recorder->first)
    return FALSE;
  recorder->newest = MAX (recorder->newest == GST_CLOCK_TIME_NONE ? 0 : recorder->newest,
                          GST_BUFFER_PTS (buffer));
  return TRUE;
}

void
recorder_push (Recorder *recorder, RecorderTrack track, GstPad *pad, GstBuffer *buffer)
{
  GstFlowReturn result;

  if (g_atomic_int_get (&recorder->stopped) || recorder->sources[track] == NULL)
    return;
  g_mutex_lock (&recorder->lock);
  gboolean taken = take_frame (recorder, track, pad, buffer);
  g_mutex_unlock (&recorder->lock);
  if (taken)
    g_signal_emit_by_name (recorder->sources[track], "push-buffer", buffer, &result);
}

gboolean
recorder_running (Recorder *recorder)
{
  return !g_atomic_int_get (&recorder->stopped);
}

/* Ends the segment being written, and waits (a bounded time) until it
 * is complete. */
static void
finish (Recorder *recorder)
{
  g_autoptr (GstBus) bus = gst_pipeline_get_bus (GST_PIPELINE (recorder->pipeline));
  GstFlowReturn result;

  for (gint track = 0; track < RECORDER_TRACKS; track++)
    if (recorder->sources[track] != NULL)
      g_signal_emit_by_name (recorder->sources[track], "end-of-stream", &result);
  for (;;)
    {
      g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (bus, FINISH_WAIT,
          GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT);
      if (message == NULL || GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS)
        break;
      if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
        {
          stop_recording (recorder, message);
          break;
        }
      const GstStructure *structure = gst_message_get_structure (message);
      if (structure != NULL && gst_structure_has_name (structure, "splitmuxsink-fragment-closed"))
        complete_segment (recorder, structure);
    }
}

void
recorder_free (Recorder *recorder)
{
  if (recorder->bus_watch != 0)
    g_source_remove (recorder->bus_watch);
  if (recorder->timer != 0)
    g_source_remove (recorder->timer);
  if (!g_atomic_int_get (&recorder->stopped))
    {
      if (recorder->started)
        finish (recorder);
      g_info ("Recording of %s ended", recorder->settings->profile);
    }
  gst_element_set_state (recorder->pipeline, GST_STATE_NULL);
  gst_object_unref (recorder->pipeline);
  g_array_unref (recorder->segments);
  g_mutex_clear (&recorder->lock);
  g_free (recorder);
}
