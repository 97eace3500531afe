/* The handler of start-lib.c written with GLib and the platform libraries
 * alone. */
#include <glib.h>
#include <glib-object.h>
#include <url-option-parser.h>

#include "hand-writer.h"

/* Loads two key files, reads one integer under a lock, then takes one unsigned option from
   QUERY_STRING. The exit status is 0 when volume is 42 and id is 7, 1 for other values and 2 for a
   wrong argument count; a configuration or option error aborts through g_error. */
static GMutex config_lock;

static GKeyFile *
load (const gchar *path, GError **error)
{
  GKeyFile *key_file = g_key_file_new ();
  if (!g_key_file_load_from_file (key_file, path, G_KEY_FILE_NONE, error))
    g_clear_pointer (&key_file, g_key_file_unref);
  return key_file;
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;
  g_log_set_writer_func (hand_writer, NULL, NULL);
  if (argc != 3)
    return 2;

  GKeyFile *audio = load (argv[1], &error);
  /* The second load is skipped after a failure because GLib expects an error that is still unset.
     A NULL here also skips the read below. */
  GKeyFile *statik = audio != NULL ? load (argv[2], &error) : NULL;
  gint volume = 0;
  if (statik != NULL)
    {
      g_mutex_lock (&config_lock);
      volume = g_key_file_get_integer (audio, "audio", "volume", &error);
      g_mutex_unlock (&config_lock);
    }
  if (error != NULL)
    g_error ("configuration: %s", error->message);

  UrlOptionParser *parser = url_option_parser_new ();
  if (!url_option_parser_add_option (parser, "fps", "fps", &url_option_type_fraction, NULL)
      || !url_option_parser_add_option (parser, "id", "id", &url_option_type_uint, NULL))
    g_error ("cannot register the options");
  GHashTable *options = url_option_parser_parse (parser, g_getenv ("QUERY_STRING"), &error);
  if (options == NULL)
    g_error ("options: %s", error->message);
  const GValue *value = g_hash_table_lookup (options, "id");
  guint id = 0;
  /* A missing or differently typed id stays 0, which makes the exit status 1. */
  if (value != NULL
      && (G_VALUE_TYPE (value) == G_TYPE_UINT
          || g_type_check_value_holds (value, G_TYPE_UINT)))
    id = g_value_get_uint (value);

  g_hash_table_unref (options);
  url_option_parser_free (parser);
  g_key_file_unref (statik);
  g_key_file_unref (audio);
  return volume == 42 && id == 7 ? 0 : 1;
}
