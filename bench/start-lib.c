/* A minimal handler on libtarven: console log writer, the two key files,
 * one value and one option of QUERY_STRING. Its twin start-hand.c does the
 * same with GLib and the platform libraries alone. */
#include <tarven-conf.h>
#include <tarven-log.h>
#include <tarven-options.h>
#include <url-option-parser.h>

static const OptionsParser parsers[] = {
  { "fps", "fps", &url_option_type_fraction },
  { "id", "id", &url_option_type_uint },
  { NULL, NULL, NULL },
};

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;
  log_init ();
  if (argc != 3)
    return 2;

  Conf *conf = conf_new (argv[1], argv[2], &error);
  gint volume = 0;
  if (conf == NULL || !conf_audio_read_int (conf, "audio", "volume", &volume, &error))
    g_error ("configuration: %s", error->message);

  UrlOptionParser *parser = url_option_parser_new ();
  if (!options_register_parser (parser, parsers, NULL))
    g_error ("cannot register the options");
  GHashTable *options = url_option_parser_parse (parser, g_getenv ("QUERY_STRING"), &error);
  guint id = 0;
  if (options == NULL)
    g_error ("options: %s", error->message);
  options_get_uint (options, "id", &id);

  g_hash_table_unref (options);
  url_option_parser_free (parser);
  conf_free (conf);
  return volume == 42 && id == 7 ? 0 : 1;
}
