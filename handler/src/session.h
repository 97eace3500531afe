/* What one request asks for, checked against the device's limits. */
#ifndef STREAM_SESSION_H
#define STREAM_SESSION_H

#include <glib.h>

#include <tarven-conf.h>

/* Values of the enumerated mode option. */
typedef enum
{
  MODE_LIVE,
  MODE_PLAYBACK,
} StreamMode;

/* The error codes in TARVEN_ERROR are the HTTP status the client gets. */
enum
{
  SESSION_ERROR_BAD_REQUEST = 400,
  SESSION_ERROR_NOT_FOUND = 404,
  SESSION_ERROR_SERVER = 500,
};

typedef struct
{
  guint id;
  guint width, height;
  gint fps_numerator, fps_denominator;
  gboolean audio;
  StreamMode mode;
  guint duration;              /* seconds */
  gchar *codec;                /* audio codec, from the audio configuration */
  gchar *recordings_dir;
  gchar *sessions_dir;
  gchar *recording;            /* playback only: the file to play */

  /* Limits from the static configuration. */
  guint max_width, max_height, max_duration;
  gint max_fps;
} Session;

gboolean session_load_settings (Session *session, Conf *conf, const gchar *static_path,
                                GError **error);
/* Errors: TARVEN_ERROR with the HTTP status as code, or the URL option
 * parser's own error for a query it cannot read (the client's fault). */
gboolean session_parse_query (Session *session, const gchar *query, GError **error);
const gchar *session_mode_name (const Session *session);
void session_clear (Session *session);

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (Session, session_clear)

#endif
