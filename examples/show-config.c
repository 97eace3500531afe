/* Opens the audio and static configuration shipped beside this file and
 * prints a few values read through libtarven. */
#include <stdio.h>
#include <stdlib.h>

#include <tarven-conf.h>

int
main (int argc, char **argv)
{
  const char *audio_path = argc > 1 ? argv[1] : "audio.conf";
  const char *static_path = argc > 2 ? argv[2] : "static.conf";
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = conf_new (audio_path, static_path, &error);
  if (conf == NULL)
    {
      fprintf (stderr, "cannot open the configuration: %s\n", error->message);
      return EXIT_FAILURE;
    }

  gboolean enabled = FALSE, rtsp = FALSE;
  gint volume = 0, max_streams = 0;
  g_autofree gchar *codec = conf_audio_read_string (conf, "audio", "codec", NULL);
  if (!conf_audio_read_boolean (conf, "audio", "enabled", &enabled, &error)
      || !conf_audio_read_int (conf, "audio", "volume", &volume, &error)
      || !conf_static_read_int (conf, "device", "max-streams", &max_streams, &error)
      || !conf_static_read_boolean (conf, "device", "rtsp", &rtsp, &error))
    {
      fprintf (stderr, "cannot read the configuration: %s\n", error->message);
      return EXIT_FAILURE;
    }

  printf ("audio.enabled      = %s\n", enabled ? "true" : "false");
  printf ("audio.volume       = %d\n", volume);
  printf ("audio.codec        = %s\n", codec != NULL ? codec : "(unset)");
  printf ("device.max-streams = %d\n", max_streams);
  printf ("device.rtsp        = %s\n", rtsp ? "true" : "false");
  return EXIT_SUCCESS;
}
