/* What one request asks for, checked against the device's limits. */
#ifndef STREAM_SESSION_H
#define STREAM_SESSION_H

#include <glib.h>

#include <tarven-conf.h>

#include "audio-settings.h"
#include "settings.h"

/* Values of the enumerated mode option. */
typedef enum
{
  MODE_LIVE,
  MODE_PLAYBACK,
} StreamMode;

typedef struct
{
  guint id;
  guint width, height;
  gint fps_numerator, fps_denominator;
  gboolean audio;              /* asked for an audio track */
  StreamMode mode;
  guint duration;              /* seconds */
  gchar *codec;                /* audio codec, from the audio configuration */
  AudioSettings audio_settings; /* in force when the session starts */
  gchar *recordings_dir;
  gchar *sessions_dir;
  gchar *sources_dir;          /* live: where the sources' files lie */
  gchar *source_program;       /* live: the source to start */
  gchar *recording;            /* playback only: the file to play */
  guint start;                 /* playback: the seconds into it to start at */

  /* Limits from the static configuration. */
  guint max_width, max_height, max_duration;
  gint max_fps;
  guint max_streams;           /* sessions of all handlers at once */
  guint max_sources;           /* live sources at once */
  guint start_timeout;         /* seconds a new source may take to be ready */
  /* The smallest picture the stream can carry, set before the query is
   * read (WEBM_MIN_WIDTH and _HEIGHT). */
  guint min_width, min_height;
} Session;

/* Fills the defaults, limits and folders from SETTINGS (read whole for
 * the viewer) and the audio settings from AUDIO, which must be readable.
 * Both stay the caller's. Errors: HANDLER_ERROR_UNAVAILABLE, saying what
 * is missing. */
gboolean session_load_settings (Session *session, Conf *audio, const Settings *settings,
                                GError **error);
/* Reads the request's QUERY over the loaded settings and, in playback,
 * finds its recording. Request text quoted in a message is cut to a
 * bounded length. Errors: HANDLER_ERROR_BAD_REQUEST, naming the option and
 * what it takes within the session's limits (min_width and min_height set
 * before); _NOT_FOUND. */
gboolean session_parse_query (Session *session, const gchar *query, GError **error);
/* The mode's name as the query spells it; a static string. */
const gchar *session_mode_name (const Session *session);
/* Frees the strings the session holds. */
void session_clear (Session *session);

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (Session, session_clear)

#endif
