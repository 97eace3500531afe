/* Watches the audio configuration and applies each reload to the stream. */
#include "reload.h"

#include <signal.h>

#include <gio/gio.h>
#include <glib-unix.h>

struct _AudioWatch
{
  Conf *conf;
  Stream *stream;
  GFileMonitor *monitor;
  gchar *name;                 /* the file's name in its folder */
  guint sighup;
  guint id;                    /* the session's: handlers share one log */
};

/* Reads the settings now in force. A failed reload leaves the previous
 * configuration whole, so these are then the values already applied. */
static void
apply (AudioWatch *watch)
{
  g_autoptr (GError) error = NULL;
  gboolean enabled;
  gint volume;

  if (!conf_audio_read_boolean (watch->conf, "audio", "enabled", &enabled, &error)
      || !conf_audio_read_int (watch->conf, "audio", "volume", &volume, &error))
    {
      g_warning ("The audio settings stay as they were: %s", error->message);
      return;
    }
  stream_set_audio (watch->stream, enabled, volume);
  g_info ("Session %u: audio %s, volume %d", watch->id, enabled ? "on" : "off", volume);
}

static void
reload (AudioWatch *watch)
{
  conf_audio_update (watch->conf);
  apply (watch);
}

static gboolean
is_our_file (AudioWatch *watch, GFile *file)
{
  g_autofree gchar *name = file != NULL ? g_file_get_basename (file) : NULL;
  return g_strcmp0 (name, watch->name) == 0;
}

/* The folder is watched, not the file, so that a file replaced by rename
 * (as editors and atomic writers do) is seen too. A write in place is
 * reloaded once it is complete. */
static void
on_folder_changed (GFileMonitor *monitor, GFile *file, GFile *other, GFileMonitorEvent event,
                   gpointer user_data)
{
  AudioWatch *watch = user_data;

  switch (event)
    {
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
    case G_FILE_MONITOR_EVENT_DELETED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
      if (is_our_file (watch, file))
        reload (watch);
      break;
    case G_FILE_MONITOR_EVENT_RENAMED:
      if (is_our_file (watch, file) || is_our_file (watch, other))
        reload (watch);
      break;
    default:
      break;
    }
  (void) monitor;
}

static gboolean
on_sighup (gpointer user_data)
{
  reload (user_data);
  return G_SOURCE_CONTINUE;
}

AudioWatch *
audio_watch_new (Conf *conf, const gchar *path, Stream *stream, guint id)
{
  AudioWatch *watch = g_new0 (AudioWatch, 1);
  g_autoptr (GFile) file = g_file_new_for_path (path);
  g_autoptr (GFile) folder = g_file_get_parent (file);
  g_autoptr (GError) error = NULL;

  watch->conf = conf;
  watch->stream = stream;
  watch->id = id;
  watch->name = g_file_get_basename (file);
  watch->monitor = g_file_monitor_directory (folder, G_FILE_MONITOR_WATCH_MOVES, NULL, &error);
  if (watch->monitor != NULL)
    g_signal_connect (watch->monitor, "changed", G_CALLBACK (on_folder_changed), watch);
  else
    g_warning ("Changes of %s are seen on SIGHUP only: %s", path, error->message);
  watch->sighup = g_unix_signal_add (SIGHUP, on_sighup, watch);
  /* Read again now that the watch is in place, so no change is missed. */
  reload (watch);
  return watch;
}

void
audio_watch_free (AudioWatch *watch)
{
  g_source_remove (watch->sighup);
  g_clear_object (&watch->monitor);
  g_free (watch->name);
  g_free (watch);
}
