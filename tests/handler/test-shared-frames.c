/* The shared ring of encoded frames: its header, where readers start, how
 * an overtaken reader goes on, that a reader racing the writer of another
 * process only ever gets whole frames, that a ring another process
 * corrupts or cuts is found broken without a crash, and that a reader
 * killed in its sleep leaves nothing raised. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "shared-frames.h"

#define VIDEO_CAPS "video/x-vp8, width=(int)640, height=(int)480, framerate=(fraction)25/1"
#define AUDIO_CAPS "audio/x-opus, channel-mapping-family=(int)0"

/* A frame whose size and bytes follow from its index, so that a reader
 * can tell a whole frame from a mixed or cut one. */
static gsize
frame_size (guint64 index, gsize largest)
{
  return 1 + (gsize) (index * 131) % largest;
}

static void
publish (SharedFrames *frames, guint64 index, SharedTrack track, gboolean key, gsize largest)
{
  SharedFrame frame = { 0, track, key, index * 1000, 1000, frame_size (index, largest) };
  g_autofree guint8 *data = g_malloc (frame.size);

  for (gsize i = 0; i < frame.size; i++)
    data[i] = (guint8) (index * 7 + i);
  shared_frames_publish (frames, &frame, data);
}

static gboolean
frame_is_whole (const SharedFrame *frame, const GByteArray *data, gsize largest)
{
  if (frame->size != frame_size (frame->index, largest) || data->len != frame->size
      || frame->pts != frame->index * 1000)
    return FALSE;
  for (gsize i = 0; i < frame->size; i++)
    if (data->data[i] != (guint8) (frame->index * 7 + i))
      return FALSE;
  return TRUE;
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
  g_autoptr (SharedFrames) writer = shared_frames_create (fd, 16, 4096, VIDEO_CAPS, NULL, &error);

  g_assert_no_error (error);
  g_autoptr (SharedFrames) reader = shared_frames_open (fd, &error);
  g_assert_no_error (error);
  g_assert_cmpstr (shared_frames_caps (reader, SHARED_TRACK_VIDEO), ==, VIDEO_CAPS);
  g_assert_null (shared_frames_caps (reader, SHARED_TRACK_AUDIO));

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

/* A new reader starts at the newest key frame, with the audio after it;
 * one that came before any key frame waits for the first. */
static void
test_join (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GByteArray) data = g_byte_array_new ();
  int fd = temporary_file ();
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, 16, 4096, VIDEO_CAPS, AUDIO_CAPS,
                                                          &error);
  SharedReader early, late;
  SharedFrame frame;

  g_assert_no_error (error);
  shared_reader_init (&early, frames);
  g_assert_cmpint (shared_reader_next (&early, &frame, data, 10), ==, SHARED_READ_NONE);
  publish (frames, 0, SHARED_TRACK_AUDIO, TRUE, 100);
  publish (frames, 1, SHARED_TRACK_VIDEO, FALSE, 100);
  publish (frames, 2, SHARED_TRACK_VIDEO, TRUE, 100);
  publish (frames, 3, SHARED_TRACK_AUDIO, TRUE, 100);
  publish (frames, 4, SHARED_TRACK_VIDEO, TRUE, 100);
  publish (frames, 5, SHARED_TRACK_AUDIO, TRUE, 100);
  publish (frames, 6, SHARED_TRACK_VIDEO, FALSE, 100);

  g_assert_cmpint (shared_reader_next (&early, &frame, data, 10), ==, SHARED_READ_FRAME);
  g_assert_cmpuint (frame.index, ==, 2);
  g_assert_true (frame.key && frame.track == SHARED_TRACK_VIDEO);
  g_assert_cmpuint (early.skipped, ==, 2);

  shared_reader_init (&late, frames);
  for (guint64 index = 4; index <= 6; index++)
    {
      g_assert_cmpint (shared_reader_next (&late, &frame, data, 10), ==, SHARED_READ_FRAME);
      g_assert_cmpuint (frame.index, ==, index);
      g_assert_true (frame_is_whole (&frame, data, 100));
    }
  g_assert_cmpuint (late.skipped, ==, 0);
  shared_frames_close (frames);
  g_assert_cmpint (shared_reader_next (&late, &frame, data, 1000), ==, SHARED_READ_CLOSED);
  close (fd);
}

/* The video encoder is slower than the audio's: a joiner also gets the
 * audio of the key frame's time on that was published before it, and
 * passes over the older video without counting it as skipped. */
static void
test_join_with_earlier_audio (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GByteArray) data = g_byte_array_new ();
  int fd = temporary_file ();
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, 16, 4096, VIDEO_CAPS, AUDIO_CAPS,
                                                          &error);
  /* In the order published: track, key, time. */
  static const struct { SharedTrack track; gboolean key; guint64 pts; } published[] = {
    { SHARED_TRACK_AUDIO, TRUE, 900 }, { SHARED_TRACK_AUDIO, TRUE, 1000 },
    { SHARED_TRACK_VIDEO, FALSE, 960 }, { SHARED_TRACK_AUDIO, TRUE, 1020 },
    { SHARED_TRACK_VIDEO, TRUE, 1000 }, { SHARED_TRACK_AUDIO, TRUE, 1040 },
  };
  static const guint64 expected[] = { 1, 3, 4, 5 };
  SharedReader reader;
  SharedFrame frame;

  g_assert_no_error (error);
  for (gsize i = 0; i < G_N_ELEMENTS (published); i++)
    {
      SharedFrame next = { 0, published[i].track, published[i].key, published[i].pts, 20, 1 };
      shared_frames_publish (frames, &next, (const guint8 *) "x");
    }
  shared_reader_init (&reader, frames);
  for (gsize i = 0; i < G_N_ELEMENTS (expected); i++)
    {
      g_assert_cmpint (shared_reader_next (&reader, &frame, data, 10), ==, SHARED_READ_FRAME);
      g_assert_cmpuint (frame.index, ==, expected[i]);
    }
  g_assert_cmpuint (reader.start_pts, ==, 1000);
  g_assert_cmpuint (reader.skipped, ==, 0);
  close (fd);
}

/* Overtaken through its slots or through the ring's bytes, a reader goes
 * on at the newest key frame and counts what it passed over. */
static void
test_overtaken (void)
{
  static const struct
  {
    guint slots;
    gsize data_size, largest;
  } rings[] = {
    { 8, 65536, 100 },          /* the slots come round first */
    { 64, 1000, 300 },          /* the bytes do */
  };

  for (gsize i = 0; i < G_N_ELEMENTS (rings); i++)
    {
      g_autoptr (GError) error = NULL;
      g_autoptr (GByteArray) data = g_byte_array_new ();
      int fd = temporary_file ();
      g_autoptr (SharedFrames) frames = shared_frames_create (fd, rings[i].slots,
                                                              rings[i].data_size, VIDEO_CAPS,
                                                              NULL, &error);
      SharedReader reader;
      SharedFrame frame;

      g_assert_no_error (error);
      shared_reader_init (&reader, frames);
      for (guint64 index = 0; index < 40; index++)
        publish (frames, index, SHARED_TRACK_VIDEO, index % 5 == 0, rings[i].largest);
      g_assert_cmpint (shared_reader_next (&reader, &frame, data, 10), ==, SHARED_READ_FRAME);
      g_assert_cmpuint (frame.index, ==, 35);
      g_assert_true (frame.key);
      g_assert_true (frame_is_whole (&frame, data, rings[i].largest));
      g_assert_cmpuint (reader.skipped, ==, 35);
      close (fd);
    }
}

/* The writer of another process, in bursts that overtake the reader. */
typedef struct
{
  guint slots;
  gsize data_size, largest;
  guint64 frames;
} RaceRing;

static void
write_race (int fd, const RaceRing *ring)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, ring->slots, ring->data_size,
                                                          VIDEO_CAPS, NULL, &error);

  if (frames == NULL)
    _exit (1);
  for (guint64 index = 0; index < ring->frames; index++)
    {
      publish (frames, index, SHARED_TRACK_VIDEO, index % 10 == 0, ring->largest);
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
      SharedFrame frame;
      guint64 read = 0, last = 0;
      shared_reader_init (&reader, frames);
      guint64 start = reader.next;
      SharedReadResult result;
      while ((result = shared_reader_next (&reader, &frame, data, 5000)) == SHARED_READ_FRAME)
        {
          g_assert_true (frame_is_whole (&frame, data, rings[i].largest));
          g_assert_true (read == 0 || frame.index > last);
          last = frame.index;
          read++;
        }
      g_assert_cmpstr (reader.fault, ==, NULL);
      g_assert_cmpint (result, ==, SHARED_READ_CLOSED);
      g_assert_cmpuint (reader.next, ==, rings[i].frames);
      g_assert_cmpuint (read + reader.skipped, ==, rings[i].frames - start);
      g_test_message ("%u slots, %" G_GSIZE_FORMAT " bytes: %" G_GUINT64_FORMAT " frames read, %"
                      G_GUINT64_FORMAT " passed over", rings[i].slots, rings[i].data_size, read,
                      reader.skipped);

      int status;
      g_assert_cmpint (waitpid (writer, &status, 0), ==, writer);
      g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
      close (fd);
    }
}

/* Where the layout puts what the corruptions below change. */
#define SLOTS_AT (64 + 2 * 32768)
#define SLOT_SIZE 40

typedef enum
{
  AT_HEADER,                   /* OFFSET in the header */
  AT_KEY_SLOT,                 /* OFFSET in the newest key frame's slot */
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
  { "state of no meaning", AT_HEADER, 24, 4, 7 },
  { "published far ahead", AT_HEADER, 40, 8, G_GUINT64_CONSTANT (1) << 40 },
  { "newest key frame not published", AT_HEADER, 48, 8, 1000 },
  { "bytes written wound back", AT_HEADER, 56, 8, 0 },
  { "caps changed", AT_HEADER, 64, 1, 'X' },
  { "every slot's size 0", AT_EVERY_SLOT, 32, 4, 0 },
  { "a key frame of 2^32-1 bytes", AT_KEY_SLOT, 32, 4, G_MAXUINT32 },
  { "a frame's bytes past those written", AT_KEY_SLOT, 8, 8, G_GUINT64_CONSTANT (1) << 40 },
  { "a frame of no track", AT_KEY_SLOT, 36, 4, 0xfe },
  { "a slot ahead of the frames published", AT_KEY_SLOT, 0, 8, G_GUINT64_CONSTANT (1) << 40 },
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
#define CORRUPT_KEY 8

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
    case AT_KEY_SLOT:
    case AT_EVERY_SLOT:
      for (guint slot = 0; slot < CORRUPT_SLOTS; slot++)
        if (corruptions[row].where == AT_EVERY_SLOT || slot == CORRUPT_KEY % CORRUPT_SLOTS)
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

/* Reads all READER can: any frame it hands on is whole. */
static SharedReadResult
drain (SharedReader *reader)
{
  g_autoptr (GByteArray) data = g_byte_array_new ();
  SharedReadResult result;
  SharedFrame frame;

  while ((result = shared_reader_next (reader, &frame, data, 0)) == SHARED_READ_FRAME)
    g_assert_true (frame_is_whole (&frame, data, 100));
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
      g_autoptr (SharedFrames) writer = shared_frames_create (fd, CORRUPT_SLOTS, CORRUPT_DATA,
                                                              VIDEO_CAPS, AUDIO_CAPS, &error);
      SharedReader reading, joining;

      g_test_message ("%s", corruptions[row].name);
      g_assert_no_error (error);
      if (corruptions[row].where == CUT && !CUTS_CAUGHT)
        {
          g_test_message ("not under ThreadSanitizer");
          close (fd);
          continue;
        }
      for (guint64 index = 0; index < CORRUPT_KEY + 2; index++)
        publish (writer, index, SHARED_TRACK_VIDEO, index % 4 == 0, 100);
      g_autoptr (SharedFrames) mapped = shared_frames_open (fd, &error);
      g_assert_no_error (error);
      shared_reader_init (&reading, mapped);
      g_assert_cmpuint (reading.next, ==, CORRUPT_KEY);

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
      publish (writer, CORRUPT_KEY + 2, SHARED_TRACK_VIDEO, FALSE, 100);
      g_assert_nonnull (shared_frames_fault (writer));
      close (fd);
    }
}

/* A reader killed in its sleep leaves no mark behind that would cost the
 * writer a wake-up call on every frame: the next frame clears it. */
static void
test_killed_sleeper (void)
{
  g_autoptr (GError) error = NULL;
  int fd = temporary_file ();
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, 16, 4096, VIDEO_CAPS, NULL, &error);
  guint32 sleepers = 0;

  g_assert_no_error (error);
  pid_t sleeper = fork ();
  g_assert_cmpint (sleeper, >=, 0);
  if (sleeper == 0)
    {
      g_autoptr (GByteArray) data = g_byte_array_new ();
      SharedFrames *mapped = shared_frames_open (fd, NULL);
      SharedReader reader;
      SharedFrame frame;
      if (mapped == NULL)
        _exit (1);
      shared_reader_init (&reader, mapped);
      shared_reader_next (&reader, &frame, data, 60000);
      _exit (2);
    }
  /* The sleepers' mark, beside the futex word. */
  for (gint tries = 0; tries < 5000 && sleepers == 0; tries++)
    {
      g_assert_cmpint (pread (fd, &sleepers, sizeof sleepers, 32), ==, sizeof sleepers);
      g_usleep (1000);
    }
  g_assert_cmpuint (sleepers, ==, 1);
  kill (sleeper, SIGKILL);
  int status;
  g_assert_cmpint (waitpid (sleeper, &status, 0), ==, sleeper);
  g_assert_true (WIFSIGNALED (status));
  for (guint64 index = 0; index < 2; index++)
    {
      publish (frames, index, SHARED_TRACK_VIDEO, TRUE, 100);
      g_assert_cmpint (pread (fd, &sleepers, sizeof sleepers, 32), ==, sizeof sleepers);
      g_assert_cmpuint (sleepers, ==, 0);
    }
  close (fd);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/shared-frames/header", test_header);
  g_test_add_func ("/shared-frames/join", test_join);
  g_test_add_func ("/shared-frames/join-with-earlier-audio", test_join_with_earlier_audio);
  g_test_add_func ("/shared-frames/overtaken", test_overtaken);
  g_test_add_func ("/shared-frames/race", test_race);
  g_test_add_func ("/shared-frames/corruptions", test_corruptions);
  g_test_add_func ("/shared-frames/killed-sleeper", test_killed_sleeper);
  return g_test_run ();
}
