/* How a source and its viewers find each other: see source-link.h. */
#define _GNU_SOURCE
#include "source-link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "handler-error.h"
#include "locks.h"

/* The bytes of the lock file that stand for each role. */
enum
{
  LOCK_SOURCE = 0,
  LOCK_VIEWERS = 1,
  LOCK_START = 2,
  LOCK_STARTING = 3,
};
/* The ring's bytes: several key frame intervals at any rate the limits
 * allow. Its frames are the setting [source] frames. */
#define DATA_SIZE (8u << 20)

/* Sets (or, with F_UNLCK, clears) the lock of byte ROLE, if it is free:
 * one try, its deadline already past. */
static gboolean
set_lock (int fd, int role, short type)
{
  return locks_byte_until (fd, role, type, 0);
}

/* Whether another open file description holds byte ROLE of FD. */
static gboolean
is_held (int fd, int role)
{
  struct flock lock = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = role, .l_len = 1 };

  return fcntl (fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

static gboolean
files_error (GError **error, const gchar *what, const gchar *path)
{
  int saved = errno;
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot %s %s: %s", what, path,
               g_strerror (saved));
  return FALSE;
}

static void
link_init (SourceLink *link, const gchar *dir, const gchar *name)
{
  link->lock_path = g_strdup_printf ("%s/%s.lock", dir, name);
  link->frames_path = g_strdup_printf ("%s/%s.frames", dir, name);
  link->lock_fd = -1;
  link->frames_dev = link->frames_ino = 0;
}

/* Whether FD is still the file at PATH: a source that left removed it. */
static gboolean
is_file_at (int fd, const gchar *path)
{
  struct stat held, named;

  return fstat (fd, &held) == 0 && g_stat (path, &named) == 0 && held.st_dev == named.st_dev
         && held.st_ino == named.st_ino;
}

/* Opens the lock file with ROLE locked as TYPE, waiting for it until
 * DEADLINE (0: not at all); once locked, the file must still be the one
 * in place. FALSE, with ERROR set only for the files, when the lock was
 * not free in time. */
static gboolean
open_locked (SourceLink *link, int role, short type, gint64 deadline, GError **error)
{
  for (;;)
    {
      link->lock_fd = open (link->lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (link->lock_fd < 0)
        return files_error (error, "open", link->lock_path);
      if (!locks_byte_until (link->lock_fd, role, type, deadline))
        {
          close (link->lock_fd);
          link->lock_fd = -1;
          return FALSE;
        }
      if (is_file_at (link->lock_fd, link->lock_path))
        return TRUE;
      close (link->lock_fd);
      link->lock_fd = -1;
    }
}

/* The refusal of a viewer whose wait for WHAT of LINK's profile, since
 * SINCE, ended. */
static void
waited_error (GError **error, const SourceLink *link, const gchar *what, gint64 since)
{
  g_autofree gchar *name = source_link_name (link);

  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BUSY, "Waited %.1f s for %s of %s",
               (g_get_monotonic_time () - since) / (gdouble) G_TIME_SPAN_SECOND, what, name);
}

gboolean
source_link_alive (const SourceLink *link)
{
  struct stat named;

  if (!is_held (link->lock_fd, LOCK_SOURCE))
    return FALSE;
  /* A viewer's source is the one that made its frames: a later source of
   * the profile holds the same lock, with frames of its own. */
  return link->frames_ino == 0
         || (g_stat (link->frames_path, &named) == 0 && (guint64) named.st_ino == link->frames_ino
             && (guint64) named.st_dev == link->frames_dev);
}

/* Waits, up to START_SECONDS, for the new source's word that its frames
 * are in place; its stdout closes without it if it fails. */
static gboolean
wait_until_ready (int out, const gchar *name, guint start_seconds, GError **error)
{
  gint64 deadline = g_get_monotonic_time () + start_seconds * G_TIME_SPAN_SECOND;
  gboolean closed = FALSE;
  gchar word[8] = "";
  gsize got = 0;

  while (got < 6)
    {
      struct pollfd ready = { out, POLLIN, 0 };
      gint64 left = (deadline - g_get_monotonic_time ()) / 1000;
      if (left <= 0 || poll (&ready, 1, (int) left) == 0)
        break;
      ssize_t n = read (out, word + got, sizeof word - 1 - got);
      if (n < 0 && errno == EINTR)
        continue;
      closed = n <= 0;
      if (closed)
        break;
      got += (gsize) n;
    }
  if (g_str_has_prefix (word, "ready\n"))
    return TRUE;
  if (closed)
    g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL,
                 "The stream's source %s ended before it was ready", name);
  else
    g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL,
                 "The stream's source %s was not ready within %u s", name, start_seconds);
  return FALSE;
}

/* Its own session, so that no signal to the handler's group reaches it. */
static void
detach (gpointer user_data)
{
  setsid ();
  (void) user_data;
}

/* Starts PROGRAM for the profile NAME, not as the handler's child (GLib
 * forks twice when the child is not to be reaped), and waits until it is
 * ready. */
static gboolean
start_source (const gchar *program, const gchar *name, guint start_seconds, GError **error)
{
  const gchar *argv[] = { program, name, NULL };
  g_autoptr (GError) spawn_error = NULL;
  int out;

  if (!g_spawn_async_with_pipes (NULL, (gchar **) argv, NULL, G_SPAWN_STDIN_FROM_DEV_NULL,
                                 detach, NULL, NULL, NULL, &out, NULL, &spawn_error))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL,
                   "Cannot start the stream's source: %s", spawn_error->message);
      return FALSE;
    }
  gboolean ready = wait_until_ready (out, name, start_seconds, error);
  close (out);
  return ready;
}

/* The sources alive or starting in DIR: lock files whose source's lock,
 * or the lock of a handler starting their source, is held. */
static guint
count_sources (const gchar *dir)
{
  g_autoptr (GDir) folder = g_dir_open (dir, 0, NULL);
  const gchar *name;
  guint count = 0;

  while (folder != NULL && (name = g_dir_read_name (folder)) != NULL)
    {
      if (!g_str_has_suffix (name, ".lock"))
        continue;
      g_autofree gchar *path = g_build_filename (dir, name, NULL);
      int fd = open (path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && (is_held (fd, LOCK_SOURCE) || is_held (fd, LOCK_STARTING)))
        count++;
      if (fd >= 0)
        close (fd);
    }
  return count;
}

/* Takes a place among the MAX_SOURCES sources of DIR for the profile of
 * LINK, whose start lock the caller holds: the count and the place under
 * the folder's lock, so that of any number of handlers starting sources
 * at once no more than the limit get one. */
static gboolean
admit_source (SourceLink *link, const gchar *dir, guint max_sources, gint64 deadline,
              GError **error)
{
  int folder = locks_folder_enter (dir, deadline, error);

  if (folder < 0)
    return FALSE;
  guint running = count_sources (dir);
  gboolean placed = running < max_sources && set_lock (link->lock_fd, LOCK_STARTING, F_WRLCK);
  locks_folder_leave (folder);
  if (placed)
    return TRUE;
  if (running < max_sources)
    return files_error (error, "lock", link->lock_path);
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BUSY,
               "The device runs its most live sources (%u)", running);
  /* A profile refused leaves no file: the handlers that wait for it see
   * it gone and start over. */
  g_unlink (link->lock_path);
  return FALSE;
}

/* Starts the profile NAME's source, unless MAX_SOURCES already run. */
static gboolean
start_within_limit (SourceLink *link, const gchar *dir, const gchar *program, const gchar *name,
                    guint max_sources, guint start_seconds, gint64 deadline, GError **error)
{
  if (!admit_source (link, dir, max_sources, deadline, error))
    return FALSE;
  /* A dead source's frames: a new one makes its own. */
  g_unlink (link->frames_path);
  gboolean started = start_source (program, name, start_seconds, error);
  /* The source, once ready, holds its own place. */
  set_lock (link->lock_fd, LOCK_STARTING, F_UNLCK);
  return started;
}

/* Holds the viewers' and the start lock of LINK's profile, waiting for
 * each until DEADLINE. */
static gboolean
lock_to_start (SourceLink *link, gint64 deadline, GError **error)
{
  gint64 since = g_get_monotonic_time ();

  for (;;)
    {
      if (!open_locked (link, LOCK_VIEWERS, F_RDLCK, deadline, error))
        {
          if (error != NULL && *error == NULL)
            waited_error (error, link, "the viewers' lock (its source leaving)", since);
          return FALSE;
        }
      if (!locks_byte_until (link->lock_fd, LOCK_START, F_WRLCK, deadline))
        {
          waited_error (error, link, "the start lock (another handler starting its source)",
                        since);
          return FALSE;
        }
      if (is_file_at (link->lock_fd, link->lock_path))
        return TRUE;
      close (link->lock_fd);
      link->lock_fd = -1;
    }
}

/* How long a viewer waits for a source whose frames it cannot map to
 * leave: one whose frames were found broken does at its next frame. */
#define LEAVE_TIMEOUT_MS 2000

/* Waits until the source of LINK has left, or removed its files. */
static gboolean
wait_until_left (const SourceLink *link)
{
  gint64 deadline = g_get_monotonic_time () + LEAVE_TIMEOUT_MS * G_GINT64_CONSTANT (1000);

  while (source_link_alive (link) && is_file_at (link->lock_fd, link->lock_path))
    {
      if (g_get_monotonic_time () >= deadline)
        return FALSE;
      g_usleep (20000);
    }
  return TRUE;
}

/* source_link_attach() once; *REFUSED tells that the source ran but its
 * frames could not be mapped. */
static SharedFrames *
attach_once (SourceLink *link, const gchar *dir, const gchar *program,
             const SourceProfile *profile, guint max_sources, guint start_seconds,
             gboolean *refused, GError **error)
{
  g_autofree gchar *name = source_profile_name (profile);
  gint64 deadline = locks_deadline (start_seconds);

  link_init (link, dir, name);
  /* One handler at a time makes sure a source runs. */
  if (!lock_to_start (link, deadline, error))
    return NULL;
  gboolean running = is_held (link->lock_fd, LOCK_SOURCE)
                     || start_within_limit (link, dir, program, name, max_sources, start_seconds,
                                            deadline, error);
  set_lock (link->lock_fd, LOCK_START, F_UNLCK);
  if (!running)
    return NULL;

  *refused = TRUE;
  int fd = open (link->frames_path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    {
      files_error (error, "open", link->frames_path);
      return NULL;
    }
  g_autoptr (GError) open_error = NULL;
  SharedFrames *frames = shared_frames_open (fd, &open_error);
  struct stat mapped;
  if (fstat (fd, &mapped) == 0)
    {
      link->frames_dev = (guint64) mapped.st_dev;
      link->frames_ino = (guint64) mapped.st_ino;
    }
  close (fd);
  if (frames == NULL)
    g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "%s", open_error->message);
  return frames;
}

SharedFrames *
source_link_attach (SourceLink *link, const gchar *dir, const gchar *program,
                    const SourceProfile *profile, guint max_sources, guint start_seconds,
                    GError **error)
{
  g_autoptr (GError) first_error = NULL;
  gboolean refused = FALSE;
  SharedFrames *frames = attach_once (link, dir, program, profile, max_sources, start_seconds,
                                      &refused, &first_error);

  /* Frames found broken are marked so, and their source leaves: a new
   * one takes its place. */
  if (frames == NULL && refused && wait_until_left (link))
    {
      g_info ("The source's frames could not be mapped (%s): starting a new source",
              first_error->message);
      source_link_clear (link);
      return attach_once (link, dir, program, profile, max_sources, start_seconds, &refused,
                          error);
    }
  if (frames == NULL)
    g_propagate_error (error, g_steal_pointer (&first_error));
  return frames;
}

gboolean
source_link_own (SourceLink *link, const gchar *dir, const gchar *name, GError **error)
{
  link_init (link, dir, name);
  if (!open_locked (link, LOCK_SOURCE, F_WRLCK, 0, error))
    {
      if (error != NULL && *error == NULL)
        g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE, "Another source holds %s",
                     link->lock_path);
      return FALSE;
    }
  /* For an operator: the source to signal. */
  if (ftruncate (link->lock_fd, 0) != 0 || dprintf (link->lock_fd, "%d\n", (int) getpid ()) < 0)
    g_warning ("Cannot write the source's PID into %s", link->lock_path);
  return TRUE;
}

SharedFrames *
source_link_publish (SourceLink *link, const guint8 *header, gsize header_size, GError **error)
{
  g_autofree gchar *temporary = g_strconcat (link->frames_path, ".XXXXXX", NULL);
  int fd = g_mkstemp_full (temporary, O_RDWR | O_CLOEXEC, 0600);

  if (fd < 0)
    {
      files_error (error, "make", temporary);
      return NULL;
    }
  SharedFrames *frames = shared_frames_create (fd, link->frame_count, DATA_SIZE, header, header_size, error);
  close (fd);
  if (frames != NULL && g_rename (temporary, link->frames_path) != 0)
    {
      files_error (error, "put in place", link->frames_path);
      g_clear_pointer (&frames, shared_frames_free);
    }
  if (frames == NULL)
    g_unlink (temporary);
  link->frames = frames;
  return frames;
}

gboolean
source_link_idle (SourceLink *link)
{
  return set_lock (link->lock_fd, LOCK_VIEWERS, F_WRLCK);
}

void
source_link_resume (SourceLink *link)
{
  set_lock (link->lock_fd, LOCK_VIEWERS, F_UNLCK);
}

void
source_link_remove (SourceLink *link)
{
  g_unlink (link->frames_path);
  g_unlink (link->lock_path);
}

void
source_link_close (SourceLink *link)
{
  if (link->frames == NULL)
    return;
  shared_frames_close (link->frames);
  g_clear_pointer (&link->frames, shared_frames_free);
}

gchar *
source_link_name (const SourceLink *link)
{
  gchar *name = g_path_get_basename (link->lock_path);

  *strrchr (name, '.') = '\0';
  return name;
}

void
source_link_clear (SourceLink *link)
{
  if (link->lock_fd >= 0)
    close (link->lock_fd);
  link->lock_fd = -1;
  g_clear_pointer (&link->lock_path, g_free);
  g_clear_pointer (&link->frames_path, g_free);
}
