/* Bounded waits for locks: see locks.h. Neither lock can wait with a
 * deadline in the kernel (a timer's signal would reach any of the
 * process's threads), so a wait retries the lock without blocking, with
 * growing pauses. */
#define _GNU_SOURCE
#include "locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "handler-error.h"

/* The pauses between tries: short at first, as most locks are held for a
 * moment; never so long that a freed lock waits much. */
#define FIRST_PAUSE_US 500
#define LONGEST_PAUSE_US 20000
/* A lock wait outlasts a source's start by this much, so that a viewer
 * that arrives while another handler starts its source gets it. */
#define LOCK_MARGIN_SECONDS 1

/* Sleeps before the next try, unless DEADLINE is past. */
static gboolean
pause_before_retry (gint64 *pause, gint64 deadline)
{
  gint64 left = deadline - g_get_monotonic_time ();

  if (left <= 0)
    return FALSE;
  g_usleep (MIN (*pause, left));
  *pause = MIN (*pause * 2, LONGEST_PAUSE_US);
  return TRUE;
}

gboolean
locks_byte_until (int fd, int byte, short type, gint64 deadline)
{
  struct flock lock = { .l_type = type, .l_whence = SEEK_SET, .l_start = byte, .l_len = 1 };
  gint64 pause = FIRST_PAUSE_US;

  for (;;)
    {
      if (fcntl (fd, F_OFD_SETLK, &lock) == 0)
        return TRUE;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR)
        return FALSE;
      if (!pause_before_retry (&pause, deadline))
        return FALSE;
    }
}

int
locks_folder_enter (const gchar *dir, gint64 deadline, GError **error)
{
  int fd = open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  gint64 pause = FIRST_PAUSE_US, since = g_get_monotonic_time ();

  if (fd < 0)
    {
      int saved = errno;
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot open %s: %s", dir,
                   g_strerror (saved));
      return -1;
    }
  while (flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
      if (errno != EWOULDBLOCK && errno != EINTR)
        {
          int saved = errno;
          g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot lock %s: %s", dir,
                       g_strerror (saved));
          close (fd);
          return -1;
        }
      if (!pause_before_retry (&pause, deadline))
        {
          g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BUSY,
                       "Waited %.1f s for the admission lock of %s",
                       (g_get_monotonic_time () - since) / (gdouble) G_TIME_SPAN_SECOND, dir);
          close (fd);
          return -1;
        }
    }
  return fd;
}

gint64
locks_deadline (guint start_seconds)
{
  return g_get_monotonic_time () + (start_seconds + LOCK_MARGIN_SECONDS) * G_TIME_SPAN_SECOND;
}

void
locks_folder_leave (int fd)
{
  if (fd >= 0)
    close (fd);
}
