/* The shared ring of a source's WebM stream: its header, where readers
 * start, how an overtaken reader goes on (whole clusters only), that a
 * reader racing the writer of another process only ever gets whole
 * pieces, that a ring another process corrupts or cuts is found broken
 * without a crash, and that a reader killed in its sleep leaves nothing
 * raised. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "shared-frames.h"

/* A stream's header: its bytes are the ring's to keep, not to read. */
#define STREAM_HEADER ((const guint8 *) "\x1a\x45\xdf\xa3 header bytes")
#define STREAM_HEADER_SIZE 17

/* A piece whose size, bytes and timecode follow from its index, so that a
 * reader can tell a whole piece from a mixed or cut one. */
static gsize
piece_size (guint64 index, gsize largest)
{
  return 1 + (gsize) (index * 131) % largest;
}

static void
publish_waking (SharedFrames *frames, guint64 index, gboolean cluster, gsize largest,
                gboolean wake)
{
  SharedPiece piece = { 0, cluster, index * 1000, piece_size (index, largest) };
  g_autofree guint8 *data = g_malloc (piece.size);

  for (gsize i = 0; i < piece.size; i++)
    data[i] = (guint8) (index * 7 + i);
  shared_frames_publish (frames, &piece, data, wake);
}

static void
publish (SharedFrames *frames, guint64 index, gboolean cluster, gsize largest)
{
  publish_waking (frames, index, cluster, largest, TRUE);
}

static gboolean
piece_is_whole (const SharedPiece *piece, const GByteArray *data, gsize largest)
{
  if (piece->size != piece_size (piece->index, largest) || data->len != piece->size
      || piece->timecode != piece->index * 1000)
    return FALSE;
  for (gsize i = 0; i < piece->size; i++)
    if (data->data[i] != (guint8) (piece->index * 7 + i))
      return FALSE;
  return TRUE;
}

static SharedFrames *
create (int fd, guint slots, gsize data_size)
{
  g_autoptr (GError) error = NULL;
  SharedFrames *frames = shared_frames_create (fd, slots, data_size, STREAM_HEADER,
                                               STREAM_HEADER_SIZE, &error);

  g_assert_no_error (error);
  return frames;
}

static int
temporary_file (void)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *path = NULL;
  int fd = g_file_open_tmp ("shared-frames-XXXXXX", &path, &error);

  g_assert_no_error (error);
  g_unlink (path);
  return fd;
}

static void
test_header (void)
{
  g_autoptr (GError) error = NULL;
  int fd = temporary_file ();
  g_autoptr (SharedFrames) writer = create (fd, 16, 4096);
  g_autofree guint8 *too_large = g_malloc0 (SHARED_FRAMES_HEADER_ROOM + 1);
  gsize size;

  g_autoptr (SharedFrames) reader = shared_frames_open (fd, &error);
  g_assert_no_error (error);
  const guint8 *header = shared_frames_header (reader, &size);
  g_assert_cmpmem (header, size, STREAM_HEADER, STREAM_HEADER_SIZE);
  /* The reader's own copy. */
  g_assert_true (header != shared_frames_header (writer, &size));

  /* A header larger than its room is refused at the start. */
  int other = temporary_file ();
  g_assert_null (shared_frames_create (other, 16, 4096, too_large,
                                       SHARED_FRAMES_HEADER_ROOM + 1, &error));
  g_assert_error (error, G_FILE_ERROR, G_FILE_ERROR_NOSPC);
  g_clear_error (&error);
  close (other);

  /* Another version, and a file cut short, are refused. */
  guint32 version = SHARED_FRAMES_VERSION + 1;
  g_assert_cmpint (pwrite (fd, &version, sizeof version, 8), ==, sizeof version);
  g_assert_null (shared_frames_open (fd, &error));
  g_assert_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL);
  g_clear_error (&error);
  version = SHARED_FRAMES_VERSION;
  g_assert_cmpint (pwrite (fd, &version, sizeof version, 8), ==, sizeof version);
  g_assert_cmpint (ftruncate (fd, 70000), ==, 0);
  g_assert_null (shared_frames_open (fd, &error));
  g_assert_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL);
  close (fd);
}

/* A new reader starts at the newest cluster start; one that came before
 * any waits for the first, passing over the pieces before it. */
static void
test_join (void)
{
  g_autoptr (GByteArray) data = g_byte_array_new ();
  int fd = temporary_file ();
  g_autoptr (SharedFrames) frames = create (fd, 16, 4096);
  SharedReader early, late;
  SharedPiece piece;

  shared_reader_init (&early, frames);
  g_assert_cmpint (shared_reader_next (&early, &piece, data, 10), ==, SHARED_READ_NONE);
  for (guint64 index = 0; index <= 6; index++)
    publish (frames, index, index == 2 || index == 4, 100);

  g_assert_cmpint (shared_reader_next (&early, &piece, data, 10), ==, SHARED_READ_PIECE);
  g_assert_cmpuint (piece.index, ==, 2);
  g_assert_true (piece.cluster);
  g_assert_cmpuint (early.skipped, ==, 2);

  shared_reader_init (&late, frames);
  for (guint64 index = 4; index <= 6; index++)
    {
      g_assert_cmpint (shared_reader_next (&late, &piece, data, 10), ==, SHARED_READ_PIECE);
      g_assert_cmpuint (piece.index, ==, index);
      g_assert_true (piece_is_whole (&piece, data, 100));
    }
  g_assert_cmpuint (late.skipped, ==, 0);
  shared_frames_close (frames);
  g_assert_cmpint (shared_reader_next (&late, &piece, data, 1000), ==, SHARED_READ_CLOSED);
  close (fd);
}

/* Overtaken through its slots or through the ring's bytes, a reader goes
 * on at the newest cluster start and counts what it passed over; one
 * overtaken within the newest cluster (longer than the ring) passes over
 * the rest of it and goes on at the next cluster's start. */
static void
test_overtaken (void)
{
  static const struct
  {
    guint slots;
    gsize data_size, largest;
    guint64 cluster_every, read_first, first_after, skipped;
  } rings[] = {
    { 8, 65536, 100, 5, 0, 35, 35 },    /* the slots come round first */
    { 64, 1000, 300, 5, 0, 35, 35 },    /* the bytes do */
    { 8, 65536, 100, 40, 2, 40, 38 },   /* the slots, within a cluster */
  };

  for (gsize i = 0; i < G_N_ELEMENTS (rings); i++)
    {
      g_autoptr (GByteArray) data = g_byte_array_new ();
      int fd = temporary_file ();
      g_autoptr (SharedFrames) frames = create (fd, rings[i].slots, rings[i].data_size);
      SharedReader reader;
      SharedPiece piece;
      guint64 index = 0;

      shared_reader_init (&reader, frames);
      for (; index < rings[i].read_first; index++)
        {
          publish (frames, index, index % rings[i].cluster_every == 0, rings[i].largest);
          g_assert_cmpint (shared_reader_next (&reader, &piece, data, 10), ==, SHARED_READ_PIECE);
        }
      for (; index < 40; index++)
        publish (frames, index, index % rings[i].cluster_every == 0, rings[i].largest);
      if (rings[i].first_after >= 40)
        {
          /* Nothing to go on at yet: the next cluster start is to come. */
          g_assert_cmpint (shared_reader_next (&reader, &piece, data, 10), ==, SHARED_READ_NONE);
          publish (frames, 40, TRUE, rings[i].largest);
        }
      g_assert_cmpint (shared_reader_next (&reader, &piece, data, 10), ==, SHARED_READ_PIECE);
      g_assert_cmpuint (piece.index, ==, rings[i].first_after);
      g_assert_true (piece.cluster);
      g_assert_true (piece_is_whole (&piece, data, rings[i].largest));
      g_assert_cmpuint (reader.skipped, ==, rings[i].skipped);
      close (fd);
    }
}

/* The writer of another process, in bursts that overtake the reader. */
typedef struct
{
  guint slots;
  gsize data_size, largest;
  guint64 pieces;
} RaceRing;

static void
write_race (int fd, const RaceRing *ring)
{
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, ring->slots, ring->data_size,
                                                          STREAM_HEADER, STREAM_HEADER_SIZE,
                                                          NULL);

  if (frames == NULL)
    _exit (1);
  for (guint64 index = 0; index < ring->pieces; index++)
    {
      publish (frames, index, index % 10 == 0, ring->largest);
      if (index % 100 == 0)
        g_usleep (200);
    }
  shared_frames_close (frames);
  _exit (0);
}

/* Overtaken through its bytes, which the writer's byte count tells, or
 * through its slots, which only the slot's sequence after the copy does. */
static void
test_race (void)
{
  static const RaceRing rings[] = {
    { 16, 16384, 3000, 20000 },         /* the bytes come round first */
    { 4, 1 << 20, 16, 100000 },         /* the slots do */
  };

  for (gsize i = 0; i < G_N_ELEMENTS (rings); i++)
    {
      g_autoptr (GError) error = NULL;
      g_autoptr (GByteArray) data = g_byte_array_new ();
      int fd = temporary_file ();
      g_autoptr (SharedFrames) frames = NULL;
      pid_t writer = fork ();

      g_assert_cmpint (writer, >=, 0);
      if (writer == 0)
        write_race (fd, &rings[i]);
      /* Refused until the writer has written the header. */
      gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
      while (frames == NULL && g_get_monotonic_time () < deadline)
        {
          g_clear_error (&error);
          frames = shared_frames_open (fd, &error);
        }
      g_assert_no_error (error);

      SharedReader reader;
      SharedPiece piece;
      guint64 read = 0, last = 0;
      shared_reader_init (&reader, frames);
      guint64 start = reader.next;
      SharedReadResult result;
      while ((result = shared_reader_next (&reader, &piece, data, 5000)) == SHARED_READ_PIECE)
        {
          g_assert_true (piece_is_whole (&piece, data, rings[i].largest));
          /* In order, and whole clusters: after a gap, a cluster's start. */
          g_assert_true (read == 0 || piece.index > last);
          g_assert_true (piece.index == last + 1 || piece.cluster);
          last = piece.index;
          read++;
        }
      g_assert_cmpstr (reader.fault, ==, NULL);
      g_assert_cmpint (result, ==, SHARED_READ_CLOSED);
      g_assert_cmpuint (reader.next, ==, rings[i].pieces);
      g_assert_cmpuint (read + reader.skipped, ==, rings[i].pieces - start);
      g_test_message ("%u slots, %" G_GSIZE_FORMAT " bytes: %" G_GUINT64_FORMAT " pieces read, %"
                      G_GUINT64_FORMAT " passed over", rings[i].slots, rings[i].data_size, read,
                      reader.skipped);

      int status;
      g_assert_cmpint (waitpid (writer, &status, 0), ==, writer);
      g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
      close (fd);
    }
}

/* Where the layout puts what the corruptions below change. */
#define SLOTS_AT (72 + SHARED_FRAMES_HEADER_ROOM)
#define SLOT_SIZE 32

typedef enum
{
  AT_HEADER,                   /* OFFSET in the header */
  AT_CLUSTER_SLOT,             /* OFFSET in the newest cluster start's slot */
  AT_EVERY_SLOT,               /* OFFSET in every slot */
  FILL,                        /* every byte VALUE */
  CUT,                         /* the file cut to VALUE bytes */
} Where;

static const struct
{
  const gchar *name;
  Where where;
  goffset offset;
  gsize width;
  guint64 value;
} corruptions[] = {
  { "slot count 0", AT_HEADER, 12, 4, 0 },
  { "data size 0", AT_HEADER, 16, 8, 0 },
  { "data size past the file", AT_HEADER, 16, 8, 1 << 30 },
  { "stream header larger than its room", AT_HEADER, 24, 4, 1 << 20 },
  { "state of no meaning", AT_HEADER, 28, 4, 7 },
  { "published far ahead", AT_HEADER, 48, 8, G_GUINT64_CONSTANT (1) << 40 },
  { "newest cluster start not published", AT_HEADER, 56, 8, 1000 },
  { "bytes written wound back", AT_HEADER, 64, 8, 0 },
  { "stream header changed", AT_HEADER, 72, 1, 'X' },
  { "every slot's size 0", AT_EVERY_SLOT, 24, 4, 0 },
  { "a cluster start of 2^32-1 bytes", AT_CLUSTER_SLOT, 24, 4, G_MAXUINT32 },
  { "a piece's bytes past those written", AT_CLUSTER_SLOT, 8, 8, G_GUINT64_CONSTANT (1) << 40 },
  { "a piece of no kind", AT_CLUSTER_SLOT, 28, 4, 0xfe },
  { "a slot ahead of the pieces published", AT_CLUSTER_SLOT, 0, 8,
    G_GUINT64_CONSTANT (1) << 40 },
  { "every byte garbage", FILL, 0, 0, 0xa5 },
  { "cut to 4 KiB", CUT, 0, 0, 4096 },
  { "cut to nothing", CUT, 0, 0, 0 },
};

/* ThreadSanitizer's atomics hold a lock of its own while they touch the
 * mapping: a jump out of a bus error in one leaves that lock held. */
#if defined(__SANITIZE_THREAD__)
#define CUTS_CAUGHT FALSE
#elif defined(__has_feature)
#define CUTS_CAUGHT !__has_feature (thread_sanitizer)
#else
#define CUTS_CAUGHT TRUE
#endif

#define CORRUPT_SLOTS 8
#define CORRUPT_DATA 4096
#define CORRUPT_CLUSTER 8

static void
corrupt (int fd, gsize row)
{
  guint8 value[8];
  goffset size = SLOTS_AT + CORRUPT_SLOTS * SLOT_SIZE + CORRUPT_DATA;

  memcpy (value, &corruptions[row].value, sizeof value); /* little-endian, as the device */
  switch (corruptions[row].where)
    {
    case AT_HEADER:
      g_assert_cmpint (pwrite (fd, value, corruptions[row].width, corruptions[row].offset), ==,
                       corruptions[row].width);
      break;
    case AT_CLUSTER_SLOT:
    case AT_EVERY_SLOT:
      for (guint slot = 0; slot < CORRUPT_SLOTS; slot++)
        if (corruptions[row].where == AT_EVERY_SLOT || slot == CORRUPT_CLUSTER % CORRUPT_SLOTS)
          g_assert_cmpint (pwrite (fd, value, corruptions[row].width,
                                   SLOTS_AT + slot * SLOT_SIZE + corruptions[row].offset), ==,
                           corruptions[row].width);
      break;
    case FILL:
      {
        g_autofree guint8 *fill = g_malloc (size);
        memset (fill, (int) corruptions[row].value, size);
        g_assert_cmpint (pwrite (fd, fill, size, 0), ==, size);
        break;
      }
    case CUT:
      g_assert_cmpint (ftruncate (fd, (off_t) corruptions[row].value), ==, 0);
      break;
    }
}

/* Reads all READER can: any piece it hands on is whole. */
static SharedReadResult
drain (SharedReader *reader)
{
  g_autoptr (GByteArray) data = g_byte_array_new ();
  SharedReadResult result;
  SharedPiece piece;

  while ((result = shared_reader_next (reader, &piece, data, 0)) == SHARED_READ_PIECE)
    g_assert_true (piece_is_whole (&piece, data, 100));
  return result;
}

/* Whatever another process writes into the file, or however short it
 * cuts it: a reader that joins is refused or finds the ring broken, one
 * that was reading finds it broken, and the writer stops. None crashes. */
static void
test_corruptions (void)
{
  for (gsize row = 0; row < G_N_ELEMENTS (corruptions); row++)
    {
      g_autoptr (GError) error = NULL;
      int fd = temporary_file ();
      g_autoptr (SharedFrames) writer = create (fd, CORRUPT_SLOTS, CORRUPT_DATA);
      SharedReader reading, joining;

      g_test_message ("%s", corruptions[row].name);
      if (corruptions[row].where == CUT && !CUTS_CAUGHT)
        {
          g_test_message ("not under ThreadSanitizer");
          close (fd);
          continue;
        }
      for (guint64 index = 0; index < CORRUPT_CLUSTER + 2; index++)
        publish (writer, index, index % 4 == 0, 100);
      g_autoptr (SharedFrames) mapped = shared_frames_open (fd, &error);
      g_assert_no_error (error);
      shared_reader_init (&reading, mapped);
      g_assert_cmpuint (reading.next, ==, CORRUPT_CLUSTER);

      corrupt (fd, row);
      g_autoptr (SharedFrames) joined = shared_frames_open (fd, &error);
      if (joined != NULL)
        {
          shared_reader_init (&joining, joined);
          g_assert_cmpint (drain (&joining), ==, SHARED_READ_BROKEN);
          g_assert_nonnull (joining.fault);
        }
      else
        g_assert_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL);
      g_assert_cmpint (drain (&reading), ==, SHARED_READ_BROKEN);
      g_assert_nonnull (reading.fault);
      publish (writer, CORRUPT_CLUSTER + 2, FALSE, 100);
      g_assert_nonnull (shared_frames_fault (writer));
      close (fd);
    }
}

/* A reader killed in its sleep leaves no mark behind that would cost the
 * writer a wake-up call on every piece: the next piece clears it. */
static void
test_killed_sleeper (void)
{
  int fd = temporary_file ();
  g_autoptr (SharedFrames) frames = create (fd, 16, 4096);
  guint32 sleepers = 0;

  pid_t sleeper = fork ();
  g_assert_cmpint (sleeper, >=, 0);
  if (sleeper == 0)
    {
      g_autoptr (GByteArray) data = g_byte_array_new ();
      SharedFrames *mapped = shared_frames_open (fd, NULL);
      SharedReader reader;
      SharedPiece piece;
      if (mapped == NULL)
        _exit (1);
      shared_reader_init (&reader, mapped);
      shared_reader_next (&reader, &piece, data, 60000);
      _exit (2);
    }
  /* The sleepers' mark, beside the futex word. */
  for (gint tries = 0; tries < 5000 && sleepers == 0; tries++)
    {
      g_assert_cmpint (pread (fd, &sleepers, sizeof sleepers, 36), ==, sizeof sleepers);
      g_usleep (1000);
    }
  g_assert_cmpuint (sleepers, ==, 1);
  kill (sleeper, SIGKILL);
  int status;
  g_assert_cmpint (waitpid (sleeper, &status, 0), ==, sleeper);
  g_assert_true (WIFSIGNALED (status));
  for (guint64 index = 0; index < 2; index++)
    {
      publish (frames, index, TRUE, 100);
      g_assert_cmpint (pread (fd, &sleepers, sizeof sleepers, 36), ==, sizeof sleepers);
      g_assert_cmpuint (sleepers, ==, 0);
    }
  close (fd);
}

/* A piece published without waking the readers leaves the futex word as
 * it was, and a reader that does not sleep reads it at once. */
static void
test_quiet (void)
{
  g_autoptr (GByteArray) data = g_byte_array_new ();
  int fd = temporary_file ();
  g_autoptr (SharedFrames) frames = create (fd, 16, 4096);
  SharedReader reader;
  SharedPiece piece;
  guint32 wake[3];

  shared_reader_init (&reader, frames);
  g_assert_cmpint (pread (fd, &wake[0], sizeof wake[0], 32), ==, sizeof wake[0]);
  publish_waking (frames, 0, TRUE, 100, FALSE);
  g_assert_cmpint (pread (fd, &wake[1], sizeof wake[1], 32), ==, sizeof wake[1]);
  publish_waking (frames, 1, FALSE, 100, TRUE);
  g_assert_cmpint (pread (fd, &wake[2], sizeof wake[2], 32), ==, sizeof wake[2]);
  g_assert_cmpuint (wake[1], ==, wake[0]);
  g_assert_cmpuint (wake[2], ==, wake[0] + 1);
  for (guint64 index = 0; index < 2; index++)
    {
      g_assert_cmpint (shared_reader_next (&reader, &piece, data, 0), ==, SHARED_READ_PIECE);
      g_assert_cmpuint (piece.index, ==, index);
    }
  close (fd);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/shared-frames/header", test_header);
  g_test_add_func ("/shared-frames/join", test_join);
  g_test_add_func ("/shared-frames/overtaken", test_overtaken);
  g_test_add_func ("/shared-frames/race", test_race);
  g_test_add_func ("/shared-frames/corruptions", test_corruptions);
  g_test_add_func ("/shared-frames/killed-sleeper", test_killed_sleeper);
  g_test_add_func ("/shared-frames/quiet", test_quiet);
  return g_test_run ();
}
