/* Opens the audio and static configuration shipped beside this file,
 * prints a few values read through libtarven, then shows how a failed
 * reload of the audio file is reported on the console. */
#include <stdio.h>
#include <stdlib.h>

#include <glib/gstdio.h>

#include <tarven-conf.h>
#include <tarven-log.h>

/* Reloads a copy of the audio file that was deleted after it was opened:
 * the reload fails, the values already read stay in force and the failure
 * comes out as a "<3>" line on standard error. */
static int
show_failed_reload (const char *audio_path)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *contents = NULL;
  gsize size = 0;
  g_autofree gchar *dir = g_dir_make_tmp ("show-config-XXXXXX", &error);
  g_autofree gchar *copy = dir != NULL ? g_build_filename (dir, "audio.conf", NULL) : NULL;
  if (dir == NULL
      || !g_file_get_contents (audio_path, &contents, &size, &error)
      || !g_file_set_contents (copy, contents, (gssize) size, &error))
    {
      fprintf (stderr, "cannot copy the audio configuration: %s\n", error->message);
      return EXIT_FAILURE;
    }
  g_autoptr (Conf) conf = conf_new (copy, NULL, &error);
  g_remove (copy);
  g_rmdir (dir);
  if (conf == NULL)
    {
      fprintf (stderr, "cannot open the copy: %s\n", error->message);
      return EXIT_FAILURE;
    }

  printf ("reloading %s after deleting it:\n", copy);
  fflush (stdout);
  conf_audio_update (conf);

  gint volume = 0;
  if (conf_audio_read_int (conf, "audio", "volume", &volume, NULL))
    printf ("audio.volume       = %d (still in force)\n", volume);
  return EXIT_SUCCESS;
}

int
main (int argc, char **argv)
{
  const char *audio_path = argc > 1 ? argv[1] : "audio.conf";
  const char *static_path = argc > 2 ? argv[2] : "static.conf";

  /* From here on every log record is a console line with its priority. */
  log_init ();

  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = conf_new (audio_path, static_path, &error);
  if (conf == NULL)
    {
      fprintf (stderr, "cannot open the configuration: %s\n", error->message);
      return EXIT_FAILURE;
    }

  gboolean enabled = FALSE;
  gint volume = 0, max_streams = 0, max_sources = 0;
  g_autofree gchar *codec = conf_audio_read_string (conf, "audio", "codec", NULL);
  if (!conf_audio_read_boolean (conf, "audio", "enabled", &enabled, &error)
      || !conf_audio_read_int (conf, "audio", "volume", &volume, &error)
      || !conf_static_read_int (conf, "device", "max-streams", &max_streams, &error)
      || !conf_static_read_int (conf, "device", "max-sources", &max_sources, &error))
    {
      fprintf (stderr, "cannot read the configuration: %s\n", error->message);
      return EXIT_FAILURE;
    }

  printf ("audio.enabled      = %s\n", enabled ? "true" : "false");
  printf ("audio.volume       = %d\n", volume);
  printf ("audio.codec        = %s\n", codec != NULL ? codec : "(unset)");
  printf ("device.max-streams = %d\n", max_streams);
  printf ("device.max-sources = %d\n", max_sources);
  return show_failed_reload (audio_path);
}
