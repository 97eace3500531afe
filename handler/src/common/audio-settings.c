/* The audio file's settings, checked as they are read. */
#include "audio-settings.h"

/* The volume is a percentage: a value outside it is refused, not bent. */
#define VOLUME_MAX 100

gboolean
audio_settings_read (Conf *conf, AudioSettings *settings, GError **error)
{
  if (!conf_audio_read_boolean (conf, "audio", "enabled", &settings->enabled, error)
      || !conf_audio_read_int (conf, "audio", "volume", &settings->volume, error))
    return FALSE;
  if (settings->volume >= 0 && settings->volume <= VOLUME_MAX)
    return TRUE;
  g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
               "[audio] volume is %d: expected 0 to %d (percent)", settings->volume, VOLUME_MAX);
  return FALSE;
}
