/* A request handler's view of the installed library: built with nothing but
 * `pkg-config --cflags --libs tarven`, once as C99 and once as C++17, so
 * the headers' linkage, g_autoptr support and types work from both. Uses a
 * function of every family. Takes the path of a key file with "volume=7"
 * in group [audio]; prints one message, through the console writer. */
#include <glib-object.h>
#include <tarven-conf.h>
#include <tarven-error.h>
#include <tarven-log.h>
#include <tarven-options.h>

static int
check (gboolean ok, const char *what)
{
  if (!ok)
    g_printerr ("consumer: %s failed\n", what);
  return ok ? 0 : 1;
}

static int
use_conf (const char *audio_path)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = conf_new (audio_path, NULL, &error);
  if (conf == NULL)
    return check (FALSE, "conf_new");

  gint volume = 0;
  gboolean read = conf_audio_read_int (conf, "audio", "volume", &volume, &error);
  return check (read && volume == 7, "conf_audio_read_int");
}

static int
use_error (void)
{
  g_autoptr (GError) error = g_error_new_literal (TARVEN_ERROR, 1, "handler");
  return check (g_error_matches (error, TARVEN_ERROR, 1)
                && g_strcmp0 (g_quark_to_string (tarven_error_quark ()),
                              "g-tarven-error-quark") == 0,
                "TARVEN_ERROR");
}

static void
free_value (gpointer value)
{
  g_value_unset ((GValue *) value);
  g_free (value);
}

static int
use_options (void)
{
  g_autoptr (GHashTable) options
      = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, free_value);
  GValue *id = g_new0 (GValue, 1);
  g_value_init (id, G_TYPE_UINT);
  g_value_set_uint (id, 42);
  g_hash_table_insert (options, (gpointer) "id", id);

  guint read = 0, missing = 0;
  return check (options_get_uint (options, "id", &read) && read == 42
                && !options_get_uint_with_default (options, "fps", &missing, 5)
                && missing == 5,
                "options_get_uint");
}

int
main (int argc, char **argv)
{
  if (argc != 2)
    return check (FALSE, "usage: consumer AUDIO_CONF");
  log_init ();
  g_message ("consumer of libtarven %s", "started");
  return use_conf (argv[1]) | use_error () | use_options ();
}
