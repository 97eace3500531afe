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

/* The bytes of the lock file that stand for each role. */
enum
{
  LOCK_SOURCE = 0,
  LOCK_VIEWERS = 1,
  LOCK_START = 2,
};

/* How long a new source may take to publish its first frames. */
#define START_TIMEOUT_MS 5000
/* The ring by default: about 70 s of 25 fps video with Opus audio (17
 * frames a second), and 8 MiB of their bytes (several key frame
 * intervals at any rate the limits allow). */
#define DEFAULT_FRAME_COUNT 3000
#define DATA_SIZE (8u << 20)

gchar *
source_profile_name (const SourceProfile *profile)
{
  return g_strdup_printf ("%ux%u-%d_%d-%s", profile->width, profile->height,
                          profile->fps_numerator, profile->fps_denominator,
                          profile->codec != NULL ? profile->codec : "none");
}

gboolean
source_profile_parse (SourceProfile *profile, const gchar *name)
{
  gchar codec[16];
  int end = 0;

  *profile = (SourceProfile) { 0 };
  if (sscanf (name, "%ux%u-%d_%d-%15[a-z]%n", &profile->width, &profile->height,
              &profile->fps_numerator, &profile->fps_denominator, codec, &end) != 5
      || name[end] != '\0' || profile->width == 0 || profile->height == 0
      || profile->fps_numerator <= 0 || profile->fps_denominator <= 0)
    return FALSE;
  profile->codec = g_str_equal (codec, "none") ? NULL : g_strdup (codec);
  return TRUE;
}

void
source_profile_clear (SourceProfile *profile)
{
  g_clear_pointer (&profile->codec, g_free);
}

/* Sets (or, with F_UNLCK, clears) the lock of byte ROLE; WAIT blocks
 * until it is free. */
static gboolean
set_lock (int fd, int role, short type, gboolean wait)
{
  struct flock lock = { .l_type = type, .l_whence = SEEK_SET, .l_start = role, .l_len = 1 };
  int result;

  while ((result = fcntl (fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock)) != 0 && errno == EINTR)
    ;
  return result == 0;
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
}

/* Whether FD is still the file at PATH: a source that left removed it. */
static gboolean
is_file_at (int fd, const gchar *path)
{
  struct stat held, named;

  return fstat (fd, &held) == 0 && g_stat (path, &named) == 0 && held.st_dev == named.st_dev
         && held.st_ino == named.st_ino;
}

/* Opens the lock file with ROLE locked as TYPE, waiting for it; once
 * locked, the file must still be the one in place. */
static gboolean
open_locked (SourceLink *link, int role, short type, gboolean wait, GError **error)
{
  for (;;)
    {
      link->lock_fd = open (link->lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (link->lock_fd < 0)
        return files_error (error, "open", link->lock_path);
      if (!set_lock (link->lock_fd, role, type, wait))
        {
          g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                       "Another source holds %s", link->lock_path);
          return FALSE;
        }
      if (is_file_at (link->lock_fd, link->lock_path))
        return TRUE;
      close (link->lock_fd);
      link->lock_fd = -1;
    }
}

gboolean
source_link_alive (const SourceLink *link)
{
  struct flock lock = { .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = LOCK_SOURCE,
                        .l_len = 1 };

  return fcntl (link->lock_fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

/* Waits for the new source's word that its frames are in place; its
 * stdout closes without it if it fails. */
static gboolean
wait_until_ready (int out, GError **error)
{
  gint64 deadline = g_get_monotonic_time () + START_TIMEOUT_MS * G_GINT64_CONSTANT (1000);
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
      if (n <= 0)
        break;
      got += (gsize) n;
    }
  if (g_str_has_prefix (word, "ready\n"))
    return TRUE;
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "The stream's source did not start");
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
start_source (const gchar *program, const gchar *name, GError **error)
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
  gboolean ready = wait_until_ready (out, error);
  close (out);
  return ready;
}

/* The sources alive in DIR: lock files whose source's lock is held. */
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
      SourceLink other = { NULL, NULL, open (path, O_RDONLY | O_CLOEXEC), 0 };
      if (other.lock_fd >= 0 && source_link_alive (&other))
        count++;
      if (other.lock_fd >= 0)
        close (other.lock_fd);
    }
  return count;
}

/* Starts the profile NAME's source, unless MAX_SOURCES already run. */
static gboolean
start_within_limit (SourceLink *link, const gchar *dir, const gchar *program, const gchar *name,
                    guint max_sources, GError **error)
{
  guint running = count_sources (dir);

  if (running >= max_sources)
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BUSY,
                   "The device runs its most live sources (%u)", running);
      return FALSE;
    }
  /* A dead source's frames: a new one makes its own. */
  g_unlink (link->frames_path);
  return start_source (program, name, error);
}

SharedFrames *
source_link_attach (SourceLink *link, const gchar *dir, const gchar *program,
                    const SourceProfile *profile, guint max_sources, GError **error)
{
  g_autofree gchar *name = source_profile_name (profile);

  link_init (link, dir, name);
  if (!open_locked (link, LOCK_VIEWERS, F_RDLCK, TRUE, error))
    return NULL;
  /* One handler at a time makes sure a source runs. */
  set_lock (link->lock_fd, LOCK_START, F_WRLCK, TRUE);
  gboolean running = source_link_alive (link)
                     || start_within_limit (link, dir, program, name, max_sources, error);
  set_lock (link->lock_fd, LOCK_START, F_UNLCK, FALSE);
  if (!running)
    return NULL;

  int fd = open (link->frames_path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    {
      files_error (error, "open", link->frames_path);
      return NULL;
    }
  g_autoptr (GError) open_error = NULL;
  SharedFrames *frames = shared_frames_open (fd, &open_error);
  close (fd);
  if (frames == NULL)
    g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "%s", open_error->message);
  return frames;
}

gboolean
source_link_own (SourceLink *link, const gchar *dir, const gchar *name, GError **error)
{
  link_init (link, dir, name);
  if (!open_locked (link, LOCK_SOURCE, F_WRLCK, FALSE, error))
    return FALSE;
  /* For an operator: the source to signal. */
  if (ftruncate (link->lock_fd, 0) != 0 || dprintf (link->lock_fd, "%d\n", (int) getpid ()) < 0)
    g_warning ("Cannot write the source's PID into %s", link->lock_path);
  return TRUE;
}

SharedFrames *
source_link_publish (SourceLink *link, const gchar *video_caps, const gchar *audio_caps,
                     GError **error)
{
  g_autofree gchar *temporary = g_strconcat (link->frames_path, ".XXXXXX", NULL);
  int fd = g_mkstemp_full (temporary, O_RDWR | O_CLOEXEC, 0600);

  if (fd < 0)
    {
      files_error (error, "make", temporary);
      return NULL;
    }
  guint slots = link->frame_count > 0 ? link->frame_count : DEFAULT_FRAME_COUNT;
  SharedFrames *frames = shared_frames_create (fd, slots, DATA_SIZE, video_caps,
                                               audio_caps, error);
  close (fd);
  if (frames != NULL && g_rename (temporary, link->frames_path) != 0)
    {
      files_error (error, "put in place", link->frames_path);
      g_clear_pointer (&frames, shared_frames_free);
    }
  if (frames == NULL)
    g_unlink (temporary);
  return frames;
}

gboolean
source_link_idle (SourceLink *link)
{
  return set_lock (link->lock_fd, LOCK_VIEWERS, F_WRLCK, FALSE);
}

void
source_link_resume (SourceLink *link)
{
  set_lock (link->lock_fd, LOCK_VIEWERS, F_UNLCK, FALSE);
}

void
source_link_remove (SourceLink *link)
{
  g_unlink (link->frames_path);
  g_unlink (link->lock_path);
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
