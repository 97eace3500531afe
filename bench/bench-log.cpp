/* A record through g_log_structured, written by the library's console
 * writer or by a hand writer with the same output. GLib takes one writer
 * per process, so each side runs in a process of its own. */
#include "bench.h"

#include <tarven-log.h>

#include "hand-writer.h"

#include <fcntl.h>
#include <unistd.h>

/* The records go to standard output, so that becomes /dev/null (the
 * benchmark's own table goes to standard error). */
static void
setup (BenchSide side)
{
  static bool done;
  if (done)
    return;
  done = true;
  int null_fd = open ("/dev/null", O_WRONLY);
  dup2 (null_fd, STDOUT_FILENO);
  close (null_fd);
  if (side == BENCH_LIB)
    log_init ();
  else
    g_log_set_writer_func (hand_writer, NULL, NULL);
}

static void
record ()
{
  g_log_structured (NULL, G_LOG_LEVEL_INFO, "MESSAGE", "stream %d started", 3);
}

static bool writer_case = bench_register ({ "log_writer", setup, record, record, true });
