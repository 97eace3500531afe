/* The audio settings of the audio file, which the sources follow live and
 * a recording's playback takes at its start. */
#ifndef STREAM_AUDIO_SETTINGS_H
#define STREAM_AUDIO_SETTINGS_H

#include <glib.h>

#include <tarven-conf.h>

G_BEGIN_DECLS

/* The audio settings that follow the audio file while a stream runs. */
typedef struct
{
  gboolean enabled;
  gint volume;                 /* percent */
} AudioSettings;

/* Reads the audio settings now in force in CONF. Errors: the key file's,
 * also G_KEY_FILE_ERROR_INVALID_VALUE for a volume outside 0 to 100.
 * Any thread: CONF serialises its reads. */
gboolean audio_settings_read (Conf *conf, AudioSettings *settings, GError **error);

G_END_DECLS

#endif
