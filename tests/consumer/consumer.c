/* A request handler's view of the installed library: built with nothing but
 * `pkg-config --cflags --libs tarven`, once as C99 and once as C++17, so
 * the headers' linkage, g_autoptr support and types work from both. Takes
 * the path of a key file with "volume=7" in group [audio]. */
#include <tarven-conf.h>
#include <tarven-error.h>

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

int
main (int argc, char **argv)
{
  if (argc != 2)
    return check (FALSE, "usage: consumer AUDIO_CONF");
  return use_conf (argv[1]) | use_error ();
}
