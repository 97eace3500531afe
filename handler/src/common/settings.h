/* The static file's settings: every [group] key that the handler's
 * programs read, with its type, bounds and default, declared once in the
 * table of settings.c and read once per process. A new key is a row there
 * and a field here. */
#ifndef STREAM_SETTINGS_H
#define STREAM_SETTINGS_H

#include <glib.h>

G_BEGIN_DECLS

/* Where the web server names the two configuration files. */
#define AUDIO_CONF_VARIABLE "STREAM_AUDIO_CONF"
#define STATIC_CONF_VARIABLE "STREAM_STATIC_CONF"

#define SETTINGS_ERROR (settings_error_quark ())

typedef enum
{
  SETTINGS_ERROR_OPEN,         /* the file cannot be read, or is not named */
  SETTINGS_ERROR_VALUE,        /* a key is missing or its value is refused */
} SettingsError;

/* The programs that read the file; each reads only its own keys. */
typedef enum
{
  SETTINGS_VIEWER = 1 << 0,
  SETTINGS_SOURCE = 1 << 1,
  SETTINGS_FOLLOWER = 1 << 2,
} SettingsReader;

/* What a source captures, [source] capture. */
typedef enum
{
  CAPTURE_TEST,                /* a test picture and tone */
  CAPTURE_DEVICES,             /* the V4L2 camera and the ALSA input */
} CaptureKind;

typedef struct
{
  /* [device] */
  gint max_streams, max_sources;
  /* [video]: a request's defaults and limits */
  gint width, height, fps, max_width, max_height, max_fps;
  /* [page]: NULL when none */
  gchar **qualities;
  /* [session] */
  gint duration, max_duration;
  gchar *recordings, *sessions, *sources;
  /* [source] */
  gchar *program;
  gint idle, frames, start_timeout;
  gint capture;                /* a CaptureKind */
  gchar *video_device, *audio_device;
  /* [recording]: a source's; the rest is unset (0, NULL) when not given */
  gboolean recording;          /* enabled */
  gchar *recording_profile;
  gint segment;                /* seconds */
  guint64 max_bytes, max_age;  /* max-age in seconds */
} Settings;

/* Reads the static file at PATH (NULL: the variable was not set) into
 * SETTINGS, zeroed before: the keys that READER reads, each checked
 * against its type and bounds, with its default where it is not set.
 * Every key is read even after one is refused, so that a program still
 * has the rest (a viewer's counter store, say). Errors: SETTINGS_ERROR_OPEN;
 * _VALUE for the first key missing or refused, naming it. Clear SETTINGS
 * with settings_clear() either way. Any thread; SETTINGS is the caller's. */
gboolean settings_read (Settings *settings, const gchar *path, SettingsReader reader,
                        GError **error);

/* Frees what SETTINGS holds. */
void settings_clear (Settings *settings);

/* The quark of the SETTINGS_ERROR domain. Any thread. */
GQuark settings_error_quark (void);

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (Settings, settings_clear)

G_END_DECLS

#endif
