/* The shared frames' writer: its time per frame with no reader, with a
 * reader that sleeps between frames (woken at each), and after a reader
 * was killed in its sleep, which must cost it nothing (the ratios are
 * against no reader, in the same run). Developer tool:
 *   build-bench/bench/bench-frames */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <glib.h>
#include <glib/gstdio.h>
#include "shared-frames.h"

#define FRAMES 2000000

static int
temporary_file (void)
{
  g_autofree gchar *path = NULL;
  int fd = g_file_open_tmp ("bench-XXXXXX", &path, NULL);
  g_unlink (path);
  return fd;
}

static double
run (SharedFrames *frames, guint64 *index)
{
  guint8 data[100] = { 0 };
  SharedPiece piece = { 0, TRUE, 0, sizeof data };
  gint64 start = g_get_monotonic_time ();
  for (guint64 i = 0; i < FRAMES; i++)
    {
      piece.timecode = (*index)++ / 50 * 2000;
      piece.cluster = i % 50 == 0;
      shared_frames_publish (frames, &piece, data, TRUE);
    }
  return (g_get_monotonic_time () - start) * 1000.0 / FRAMES;
}

static pid_t
reader (int fd, gboolean loop)
{
  pid_t pid = fork ();
  if (pid == 0)
    {
      g_autoptr (GByteArray) data = g_byte_array_new ();
      SharedFrames *frames = shared_frames_open (fd, NULL);
      SharedReader r;
      SharedPiece f;
      shared_reader_init (&r, frames);
      do
        shared_reader_next (&r, &f, data, 60000);
      while (loop);
      _exit (0);
    }
  return pid;
}

int
main (void)
{
  int fd = temporary_file ();
  SharedFrames *frames = shared_frames_create (fd, 3000, 8 << 20, (const guint8 *) "\x1a\x45\xdf\xa3",
                                               4, NULL);
  guint64 index = 0;
  int status;

  run (frames, &index);
  double none = run (frames, &index);
  pid_t live = reader (fd, TRUE);
  g_usleep (100000);
  double with_live = run (frames, &index);
  kill (live, SIGKILL);
  waitpid (live, &status, 0);
  pid_t sleeper = reader (fd, FALSE);
  g_usleep (200000);          /* asleep by now: no frame comes */
  kill (sleeper, SIGKILL);
  waitpid (sleeper, &status, 0);
  double after_kill = run (frames, &index);
  printf ("ns/frame: no reader %.1f, live reader %.1f (%.2fx), after a sleeper was killed %.1f (%.2fx)\n",
          none, with_live, with_live / none, after_kill, after_kill / none);
  return 0;
}
