/* The shared ring of encoded frames: its header, where readers start, how
 * an overtaken reader goes on, and that a reader racing the writer of
 * another process only ever gets whole frames. */
#define _GNU_SOURCE
#include <stdlib.h>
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

#define RACE_FRAMES 20000
#define RACE_LARGEST 3000

/* The writer of another process, in bursts that overtake the reader. */
static void
write_race (int fd)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (SharedFrames) frames = shared_frames_create (fd, 16, 16384, VIDEO_CAPS, NULL,
                                                          &error);

  if (frames == NULL)
    _exit (1);
  for (guint64 index = 0; index < RACE_FRAMES; index++)
    {
      publish (frames, index, SHARED_TRACK_VIDEO, index % 10 == 0, RACE_LARGEST);
      if (index % 100 == 0)
        g_usleep (200);
    }
  shared_frames_close (frames);
  _exit (0);
}

static void
test_race (void)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GByteArray) data = g_byte_array_new ();
  int fd = temporary_file ();
  g_autoptr (SharedFrames) frames = NULL;
  pid_t writer = fork ();

  g_assert_cmpint (writer, >=, 0);
  if (writer == 0)
    write_race (fd);
  /* Refused until the writer has written the header. */
  while (frames == NULL)
    {
      g_clear_error (&error);
      frames = shared_frames_open (fd, &error);
    }

  SharedReader reader;
  SharedFrame frame;
  guint64 read = 0, last = 0;
  shared_reader_init (&reader, frames);
  guint64 start = reader.next;
  SharedReadResult result;
  while ((result = shared_reader_next (&reader, &frame, data, 5000)) == SHARED_READ_FRAME)
    {
      g_assert_true (frame_is_whole (&frame, data, RACE_LARGEST));
      g_assert_true (read == 0 || frame.index > last);
      last = frame.index;
      read++;
    }
  g_assert_cmpint (result, ==, SHARED_READ_CLOSED);
  g_assert_cmpuint (reader.next, ==, RACE_FRAMES);
  g_assert_cmpuint (read + reader.skipped, ==, RACE_FRAMES - start);
  g_test_message ("%" G_GUINT64_FORMAT " frames read, %" G_GUINT64_FORMAT " passed over", read,
                  reader.skipped);

  int status;
  g_assert_cmpint (waitpid (writer, &status, 0), ==, writer);
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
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
  return g_test_run ();
}
