/* Watches the audio configuration and applies each reload.
 * The folder is watched through inotify rather than GFileMonitor: the
 * monitor's "changes done" hint also comes on a timer while a writer still
 * has the file open, which would read it half-written. */
#include "reload.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <glib-unix.h>

#include "counters.h"

/* The events that mean the file is complete, or gone. */
#define FINISHED_EVENTS (IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)

struct _AudioWatch
{
  Conf *conf;
  AudioApplyFunc apply;
  gpointer user_data;
  gchar *path;
  gchar *name;                 /* the file's name in its folder */
  int inotify;                 /* -1 when the folder is not watched */
  guint source;
  gchar *who;                  /* handlers and sources share one log */
};

/* Reads the settings now in force. A failed reload leaves the previous
 * configuration whole, so these are then the values already applied.
 * FALSE when the settings could not be read. */
static gboolean
apply (AudioWatch *watch)
{
  g_autoptr (GError) error = NULL;
  AudioSettings settings;

  if (!audio_settings_read (watch->conf, &settings, &error))
    {
      g_warning ("The audio settings stay as they were: %s", error->message);
      return FALSE;
    }
  watch->apply (&settings, watch->user_data);
  g_info ("%s: audio %s, volume %d", watch->who, settings.enabled ? "on" : "off",
          settings.volume);
  return TRUE;
}

/* Reads the file again and applies it; FALSE when it could not be read. */
static gboolean
reload (AudioWatch *watch)
{
  /* The library keeps the previous contents of a file it cannot read
   * without telling its caller: the same read here tells a failed reload. */
  g_autoptr (GKeyFile) probe = g_key_file_new ();
  gboolean read = g_key_file_load_from_file (probe, watch->path, G_KEY_FILE_NONE, NULL);

  conf_audio_update (watch->conf);
  return apply (watch) && read;
}

void
audio_watch_reload (AudioWatch *watch)
{
  counters_add (reload (watch) ? COUNTER_RELOADS : COUNTER_RELOADS_FAILED, 1);
}

/* TRUE when the events in BUFFER (LENGTH bytes) finish a write of the
 * file, or when events were lost and one may have. */
static gboolean
file_finished (AudioWatch *watch, const gchar *buffer, gssize length)
{
  const gchar *p = buffer;

  while (p < buffer + length)
    {
      const struct inotify_event *event = (const struct inotify_event *) p;
      if ((event->mask & IN_Q_OVERFLOW) != 0
          || ((event->mask & FINISHED_EVENTS) != 0 && event->len > 0
              && g_strcmp0 (event->name, watch->name) == 0))
        return TRUE;
      p += sizeof *event + event->len;
    }
  return FALSE;
}

static gboolean
on_folder_events (gint fd, GIOCondition condition, gpointer user_data)
{
  AudioWatch *watch = user_data;
  gchar buffer[4096] __attribute__ ((aligned (__alignof__ (struct inotify_event))));
  gboolean finished = FALSE;
  gssize length;

  while ((length = read (fd, buffer, sizeof buffer)) > 0)
    finished = file_finished (watch, buffer, length) || finished;
  if (length < 0 && errno != EAGAIN && errno != EINTR)
    {
      g_warning ("Changes of the audio file are seen on SIGHUP only: %s", g_strerror (errno));
      watch->source = 0;
      return G_SOURCE_REMOVE;
    }
  if (finished)
    audio_watch_reload (watch);
  (void) condition;
  return G_SOURCE_CONTINUE;
}

/* Watches the folder, not the file, so that a file renamed over it (as
 * editors and atomic writers do) is seen too. */
static void
watch_folder (AudioWatch *watch, const gchar *path)
{
  g_autofree gchar *folder = g_path_get_dirname (path);

  watch->inotify = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
  if (watch->inotify < 0 || inotify_add_watch (watch->inotify, folder, FINISHED_EVENTS) < 0)
    {
      g_warning ("Changes of %s are seen on SIGHUP only: %s", path, g_strerror (errno));
      return;
    }
  watch->source = g_unix_fd_add (watch->inotify, G_IO_IN, on_folder_events, watch);
}

AudioWatch *
audio_watch_new (Conf *conf, const gchar *path, AudioApplyFunc apply, gpointer user_data,
                 const gchar *who)
{
  AudioWatch *watch = g_new0 (AudioWatch, 1);

  watch->conf = conf;
  watch->apply = apply;
  watch->user_data = user_data;
  watch->who = g_strdup (who);
  watch->path = g_strdup (path);
  watch->name = g_path_get_basename (path);
  watch->inotify = -1;
  watch_folder (watch, path);
  /* Catches an edit made before the watch was in place; not counted as a
   * reload, which is a change seen while the session runs. */
  reload (watch);
  return watch;
}

void
audio_watch_free (AudioWatch *watch)
{
  if (watch->source != 0)
    g_source_remove (watch->source);
  if (watch->inotify >= 0)
    close (watch->inotify);
  g_free (watch->path);
  g_free (watch->name);
  g_free (watch->who);
  g_free (watch);
}
