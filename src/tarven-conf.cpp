#include "tarven-conf.h"

#include "tarven-check.h"

struct Conf
{
  gchar *audio_key_file_path;
  gchar *static_key_file_path;
  GKeyFile *audio_key_file;
  GKeyFile *static_key_file;
};

/* One lock for every Conf of the process: guards each read of either key
 * file and the replacement of the audio key file. Each holder takes it
 * through a GMutexLocker for its scope, marked unused because clang does
 * not count the cleanup as a use. */
static GMutex config_lock;

static gboolean
read_boolean_unlocked (GKeyFile *key_file, const gchar *group, const gchar *key,
                       gboolean *val, GError **error)
{
  tarven_return_val_if_fail (key_file != NULL, FALSE);
  tarven_return_val_if_fail (group != NULL, FALSE);
  tarven_return_val_if_fail (key != NULL, FALSE);
  tarven_return_val_if_fail (val != NULL, FALSE);

  g_autoptr (GError) local_error = NULL;
  gboolean value = g_key_file_get_boolean (key_file, group, key, &local_error);
  if (local_error != NULL)
    {
      g_propagate_error (error, g_steal_pointer (&local_error));
      return FALSE;
    }
  *val = value;
  return TRUE;
}

static gboolean
read_int_unlocked (GKeyFile *key_file, const gchar *group, const gchar *key,
                   gint *val, GError **error)
{
  tarven_return_val_if_fail (key_file != NULL, FALSE);
  tarven_return_val_if_fail (group != NULL, FALSE);
  tarven_return_val_if_fail (key != NULL, FALSE);
  tarven_return_val_if_fail (val != NULL, FALSE);

  g_autoptr (GError) local_error = NULL;
  gint value = g_key_file_get_integer (key_file, group, key, &local_error);
  if (local_error != NULL)
    {
      g_propagate_error (error, g_steal_pointer (&local_error));
      return FALSE;
    }
  *val = value;
  return TRUE;
}

static gchar *
read_string_unlocked (GKeyFile *key_file, const gchar *group, const gchar *key,
                      GError **error)
{
  tarven_return_val_if_fail (key_file != NULL, NULL);
  tarven_return_val_if_fail (group != NULL, NULL);
  tarven_return_val_if_fail (key != NULL, NULL);

  return g_key_file_get_string (key_file, group, key, error);
}

static gboolean
load_key_file (const gchar *path, gchar **path_copy, GKeyFile **key_file,
               GError **error)
{
  *path_copy = g_strdup (path);
  *key_file = g_key_file_new ();
  return g_key_file_load_from_file (*key_file, path, G_KEY_FILE_NONE, error);
}

extern "C" Conf *
conf_new (const gchar *audio_path, const gchar *static_path, GError **error)
{
  g_autoptr (Conf) conf = g_new0 (Conf, 1);

  if (audio_path != NULL
      && !load_key_file (audio_path, &conf->audio_key_file_path,
                         &conf->audio_key_file, error))
    return NULL;
  if (static_path != NULL
      && !load_key_file (static_path, &conf->static_key_file_path,
                         &conf->static_key_file, error))
    return NULL;
  return static_cast<Conf *> (g_steal_pointer (&conf));
}

extern "C" void
conf_free (Conf *conf)
{
  g_clear_pointer (&conf->audio_key_file, g_key_file_unref);
  g_free (conf->audio_key_file_path);
  g_clear_pointer (&conf->static_key_file, g_key_file_unref);
  g_free (conf->static_key_file_path);
  g_free (conf);
}

extern "C" gboolean
conf_audio_read_boolean (Conf *conf, const gchar *group, const gchar *key,
                         gboolean *val, GError **error)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&config_lock);
  return read_boolean_unlocked (conf->audio_key_file, group, key, val, error);
}

extern "C" gboolean
conf_audio_read_int (Conf *conf, const gchar *group, const gchar *key,
                     gint *val, GError **error)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&config_lock);
  return read_int_unlocked (conf->audio_key_file, group, key, val, error);
}

extern "C" gchar *
conf_audio_read_string (Conf *conf, const gchar *group, const gchar *key,
                        GError **error)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&config_lock);
  return read_string_unlocked (conf->audio_key_file, group, key, error);
}

extern "C" gboolean
conf_static_read_boolean (Conf *conf, const gchar *group, const gchar *key,
                          gboolean *val, GError **error)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&config_lock);
  return read_boolean_unlocked (conf->static_key_file, group, key, val, error);
}

extern "C" gboolean
conf_static_read_int (Conf *conf, const gchar *group, const gchar *key,
                      gint *val, GError **error)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&config_lock);
  return read_int_unlocked (conf->static_key_file, group, key, val, error);
}

/* Loads into a fresh key file and swaps it in only on success: GLib's
 * loader empties a key file before it parses, so loading in place would
 * lose the configuration whenever the new file is bad. The file is read
 * outside the lock (the path never changes), so readers wait only for the
 * swap. The checks and the record also run outside it, so a log writer or
 * print handler that reads the configuration cannot deadlock. */
extern "C" void
conf_audio_update (Conf *conf)
{
  /* Concurrent reloads replace the pointer, hence the atomic read. */
  if (G_UNLIKELY (g_atomic_pointer_get (&conf->audio_key_file) == NULL))
    {
      g_return_if_fail_warning (NULL, __func__, "conf->audio_key_file != NULL");
      return;
    }
  tarven_return_if_fail (conf->audio_key_file_path != NULL);

  g_autoptr (GKeyFile) fresh = g_key_file_new ();
  g_autoptr (GError) error = NULL;
  if (!g_key_file_load_from_file (fresh, conf->audio_key_file_path,
                                  G_KEY_FILE_NONE, &error))
    {
      g_log_structured (NULL, G_LOG_LEVEL_CRITICAL,
                        "MESSAGE", "Failed to read '%s': %s",
                        conf->audio_key_file_path, error->message);
      return;
    }

  /* Declared after fresh, so the lock is released before the old key file
   * (now in fresh) is freed. */
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&config_lock);
  GKeyFile *old = conf->audio_key_file;
  g_atomic_pointer_set (&conf->audio_key_file, g_steal_pointer (&fresh));
  fresh = old;
}
