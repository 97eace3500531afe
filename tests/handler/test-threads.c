/* The handler's threads beside the threads they meet in a running
 * handler: readers of the shared ring beside its writer, one viewer's live
 * copy beside its source and a client that reads slowly, and the records'
 * deadline thread beside a stream that stops in time or too late. Every
 * side runs in this one process, at one mapping of the ring, so that
 * ThreadSanitizer (.ci/tsan) sees both ends of each hand-over. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "counters.h"
#include "live.h"
#include "locks.h"
#include "records.h"
#include "shared-frames.h"
#include "source-link.h"

#define PROFILE "320x240-25_1-opus"
/* The stream's header, as a source hands it to its ring. */
#define HEADER ((const guint8 *) "\x1a\x45\xdf\xa3 header")
#define HEADER_SIZE 11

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

/* Piece INDEX: the start of a cluster every twentieth, timed 40 ms a
 * piece, a block otherwise. Each begins as a WebM element does, with its
 * index after that, and its size and bytes follow from its index, so that
 * a reader (or a client of the live copy) can tell a whole piece from a
 * mixed or cut one. */
#define CLUSTER_EVERY 20
#define PIECE_MS 40
/* A cluster's ID and unknown size, then its Timecode's ID and length. */
static const guint8 cluster_start[] = { 0x1f, 0x43, 0xb6, 0x75, 0x01, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xe7, 0x88 };
/* Where the index lies: after the cluster's Timecode, or a block's ID. */
#define CLUSTER_INDEX_AT (sizeof cluster_start + 8)
#define BLOCK_INDEX_AT 1
#define SMALLEST (CLUSTER_INDEX_AT + 8)

static SharedPiece
piece_at (guint64 index, gsize largest)
{
  return (SharedPiece) { index, index % CLUSTER_EVERY == 0,
                         index / CLUSTER_EVERY * CLUSTER_EVERY * PIECE_MS,
                         SMALLEST + (gsize) (index * 131) % (largest - SMALLEST) };
}

static void
publish (SharedFrames *frames, guint64 index, gsize largest)
{
  SharedPiece piece = piece_at (index, largest);
  g_autofree guint8 *data = g_malloc (piece.size);
  gsize at = BLOCK_INDEX_AT;

  for (gsize i = 0; i < piece.size; i++)
    data[i] = (guint8) (index * 7 + i);
  data[0] = 0xa3;
  if (piece.cluster)
    {
      memcpy (data, cluster_start, sizeof cluster_start);
      for (gsize i = 0; i < 8; i++)
        data[sizeof cluster_start + i] = (guint8) (piece.timecode >> (56 - 8 * i));
      at = CLUSTER_INDEX_AT;
    }
  memcpy (data + at, &index, sizeof index);
  shared_frames_publish (frames, &piece, data, TRUE);
}

/* Whether SIZE bytes of DATA are piece INDEX's own after its index. */
static gboolean
bytes_are_whole (guint64 index, const guint8 *data, gsize size, gsize largest)
{
  SharedPiece piece = piece_at (index, largest);
  gsize from = (piece.cluster ? CLUSTER_INDEX_AT : BLOCK_INDEX_AT) + 8;

  if (size != piece.size)
    return FALSE;
  for (gsize i = from; i < size; i++)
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
  SharedPiece piece;
  guint64 last = 0;

  shared_reader_init (&reader, ring->frames);
  ring->start = reader.next;
  while ((ring->result = shared_reader_next (&reader, &piece, bytes, 5000)) == SHARED_READ_PIECE)
    {
      if (!bytes_are_whole (piece.index, bytes->data, bytes->len, 3000)
          || piece.timecode != piece_at (piece.index, 3000).timecode)
        ring->broken++;
      /* In order, and whole clusters: after a gap, a cluster's start. */
      if (ring->read > 0 && (piece.index <= last || (piece.index != last + 1 && !piece.cluster)))
        ring->disordered++;
      last = piece.index;
      if (++ring->read % 1000 == 0)
        g_usleep (ring->pause_us);
    }
  ring->next = reader.next;
  ring->skipped = reader.skipped;
  return NULL;
}

/* Readers in threads of their own, at the writer's own mapping, that the
 * writer overtakes in bursts or while they are held up: each gets only
 * whole pieces, in order, and accounts for every piece from its start. */
static void
test_ring (void)
{
  enum { READERS = 3, FRAMES = 20000 };
  g_autoptr (GError) error = NULL;
  int fd = memfd_create ("threads-frames", MFD_CLOEXEC);
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, 16, 16384, HEADER, HEADER_SIZE,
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
      g_test_message ("reader %d: %" G_GUINT64_FORMAT " pieces read, %" G_GUINT64_FORMAT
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

/* The source's side: a thread that publishes pieces as an encoder does,
 * then ends as the case says. */
typedef struct
{
  SharedFrames *frames;
  SourceLink link;
  Ending ending;
  guint64 count;
  gint leaving;                /* atomic: the viewer has stopped */
} Source;

#define LIVE_PIECES 1000
#define LIVE_LARGEST 2000
/* Published before the viewer joins, at the newest cluster start before
 * it: the viewer's times are then not the source's. */
#define LIVE_BEFORE 50
#define LIVE_JOIN (LIVE_BEFORE / CLUSTER_EVERY * CLUSTER_EVERY)

static gpointer
run_source (gpointer data)
{
  Source *source = data;
  guint64 index = LIVE_BEFORE;

  for (; index < LIVE_PIECES || (source->ending == END_VIEWER_LEAVES
                                 && !g_atomic_int_get (&source->leaving)); index++)
    {
      publish (source->frames, index, LIVE_LARGEST);
      g_usleep (500);
    }
  source->count = index;
  if (source->ending == END_CLOSED)
    shared_frames_close (source->frames);
  else if (source->ending == END_SOURCE_GONE)
    source_link_clear (&source->link);
  return NULL;
}

/* The viewer's client: reads the copy from a pipe, slowly at first, and
 * checks it piece by piece until its end. */
typedef struct
{
  int fd;
  GThread *thread;
  gboolean header_whole;
  guint64 received, broken, disordered, first_cluster;
  gint progress;               /* atomic: the pieces received, up to G_MAXINT */
} Receiver;

static gboolean
read_exactly (int fd, guint8 *data, gsize size)
{
  while (size > 0)
    {
      ssize_t got = read (fd, data, size);
      if (got <= 0)
        return FALSE;
      data += got;
      size -= (gsize) got;
    }
  return TRUE;
}

/* The next piece of the copy: its index from the bytes before it, then
 * its rest by the size that index gives. */
static gboolean
receive_piece (Receiver *client, guint64 *last)
{
  guint8 data[LIVE_LARGEST];
  guint64 index;

  if (!read_exactly (client->fd, data, 1))
    return FALSE;
  gsize at = data[0] == cluster_start[0] ? CLUSTER_INDEX_AT : BLOCK_INDEX_AT;
  if (!read_exactly (client->fd, data + 1, at + 8 - 1))
    return FALSE;
  memcpy (&index, data + at, sizeof index);
  SharedPiece piece = piece_at (index, LIVE_LARGEST);
  if (index >= 1u << 30 || piece.size < at + 8
      || !read_exactly (client->fd, data + at + 8, piece.size - at - 8))
    return FALSE;
  if (!bytes_are_whole (index, data, piece.size, LIVE_LARGEST) || piece.cluster != (at != 1))
    client->broken++;
  /* A cluster's time is the viewer's own, from its first cluster. */
  if (client->received == 0)
    client->first_cluster = index;
  guint64 timecode = 0;
  for (gsize i = 0; piece.cluster && i < 8; i++)
    timecode = timecode << 8 | data[sizeof cluster_start + i];
  if (piece.cluster && timecode != (index - client->first_cluster) * PIECE_MS)
    client->broken++;
  if (client->received > 0 && (index <= *last || (index != *last + 1 && !piece.cluster)))
    client->disordered++;
  *last = index;
  client->received++;
  g_atomic_int_set (&client->progress, (gint) MIN (client->received, G_MAXINT));
  return TRUE;
}

static gpointer
run_client (gpointer data)
{
  Receiver *client = data;
  guint8 header[HEADER_SIZE];
  guint64 last = 0;

  /* Behind at first, by more than the ring holds. */
  g_usleep (300 * 1000);
  client->header_whole = read_exactly (client->fd, header, HEADER_SIZE)
                         && memcmp (header, HEADER, HEADER_SIZE) == 0;
  while (receive_piece (client, &last))
    ;
  return NULL;
}

static void
on_live_end (gpointer user_data)
{
  g_atomic_int_set ((gint *) user_data, TRUE);
}

/* A viewer's live copy between its source's thread and a client that
 * falls behind at first, until the stream ends each way: the client gets
 * the header, then whole clusters in order, each timed from its first;
 * with the source gone or closed the copy ends by itself, having handed
 * on or counted as skipped every piece. */
static void
test_live (gconstpointer data)
{
  Ending ending = GPOINTER_TO_INT (data);
  g_autoptr (GError) error = NULL;
  Source source = { .ending = ending };
  SourceLink viewer;
  SourceProfile profile;
  int pipe_fds[2];

  g_assert_true (source_link_own (&source.link, folder, PROFILE, &error));
  g_assert_no_error (error);
  source.link.frame_count = 64;
  source.frames = source_link_publish (&source.link, HEADER, HEADER_SIZE, &error);
  g_assert_no_error (error);
  g_assert_true (source_profile_parse (&profile, PROFILE));
  /* The viewer's own link, for the copy's check of its source; the copy
   * reads the source's mapping, not its own. */
  SharedFrames *mapped = source_link_attach (&viewer, folder, "/nonexistent", &profile, 1, 5,
                                             &error);
  g_assert_no_error (error);
  shared_frames_free (mapped);
  source_profile_clear (&profile);

  g_assert_cmpint (pipe (pipe_fds), ==, 0);
  Receiver client = { .fd = pipe_fds[0] };
  gint ended = FALSE;
  if (ending != END_VIEWER_LEAVES)
    g_test_expect_message (NULL, G_LOG_LEVEL_WARNING, "The stream's source stopped");
  guint64 skipped = counters_get (COUNTER_FRAMES_SKIPPED);
  for (guint64 index = 0; index < LIVE_BEFORE; index++)
    publish (source.frames, index, LIVE_LARGEST);
  Live *live = live_start (source.frames, &viewer, pipe_fds[1], on_live_end, &ended);
  GThread *thread = g_thread_new ("source", run_source, &source);
  client.thread = g_thread_new ("client", run_client, &client);

  /* Bounded: a copy that never ends fails the test. */
  gint64 deadline = g_get_monotonic_time () + 30 * G_TIME_SPAN_SECOND;
  while (!ended && !(ending == END_VIEWER_LEAVES && g_atomic_int_get (&client.progress) >= 200)
         && g_get_monotonic_time () < deadline)
    if (!g_main_context_iteration (NULL, FALSE))
      g_usleep (1000);
  if (ending != END_VIEWER_LEAVES)
    g_assert_true (ended);
  live_free (live);
  close (pipe_fds[1]);
  g_thread_join (client.thread);
  close (pipe_fds[0]);
  g_atomic_int_set (&source.leaving, TRUE);
  g_thread_join (thread);
  g_test_assert_expected_messages ();
  g_assert_true (client.header_whole);
  g_assert_cmpuint (client.received, >, 0);
  g_assert_cmpuint (client.broken, ==, 0);
  g_assert_cmpuint (client.disordered, ==, 0);
  guint64 passed = counters_get (COUNTER_FRAMES_SKIPPED) - skipped;
  g_assert_cmpuint (passed, >, 0);
  if (ending != END_VIEWER_LEAVES)
    g_assert_cmpuint (client.received + passed, ==, source.count - LIVE_JOIN);
  g_assert_cmpuint (client.first_cluster, ==, LIVE_JOIN);
  g_test_message ("%" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT " pieces handed on, %"
                  G_GUINT64_FORMAT " skipped", client.received, source.count, passed);

  /* The viewer's link names the same files; the source's may be gone. */
  source_link_remove (&viewer);
  source_link_clear (&viewer);
  source_link_close (&source.link);
  source_link_clear (&source.link);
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
  g_test_add_data_func ("/threads/live/closed", GINT_TO_POINTER (END_CLOSED), test_live);
  g_test_add_data_func ("/threads/live/source-gone", GINT_TO_POINTER (END_SOURCE_GONE),
                        test_live);
  g_test_add_data_func ("/threads/live/viewer-leaves", GINT_TO_POINTER (END_VIEWER_LEAVES),
                        test_live);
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
