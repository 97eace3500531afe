/* The request's options over the defaults and limits of the configuration. */
#include "session.h"

#include <tarven-error.h>
#include <tarven-options.h>
#include <url-option-parser.h>

/* The names here are the keys that read_options() and read_mode() look up in the parsed table, so
   a new option needs both a row here and a read there. The mode is taken as a plain string, which
   lets read_mode() check it and quote a bad value back. The row of NULLs ends the table. */
static const OptionsParser parsers[] = {
  { "resolution", "resolution", &url_option_type_unsigned_pair },
  { "fps",        "fps",        &url_option_type_fraction },
  { "audio",      "audio",      &url_option_type_boolean },
  { "mode",       "mode",       &url_option_type_string },
  { "id",         "id",         &url_option_type_uint },
  { "duration",   "duration",   &url_option_type_uint },
  { NULL, NULL, NULL },
};

/* Indexed by StreamMode, so the order must follow that enum. */
static const gchar *const mode_names[] = { "live", "playback" };

const gchar *
session_mode_name (const Session *session)
{
  return mode_names[session->mode];
}

/* Each pointer is reset to NULL as it is freed, so a second call does nothing. The session must
   start out zeroed: loading can fail halfway, and the fields not reached are then still NULL here. */
void
session_clear (Session *session)
{
  g_clear_pointer (&session->codec, g_free);
  g_clear_pointer (&session->recordings_dir, g_free);
  g_clear_pointer (&session->sessions_dir, g_free);
  g_clear_pointer (&session->recording, g_free);
}

/* A positive integer of the static configuration. */
static gboolean
read_positive (Conf *conf, const gchar *group, const gchar *key, gint *val, GError **error)
{
  if (!conf_static_read_int (conf, group, key, val, error))
    return FALSE;
  /* Zero is refused along with negatives, so the later casts to guint keep the value. */
  if (*val > 0)
    return TRUE;
  g_set_error (error, TARVEN_ERROR, SESSION_ERROR_SERVER,
               "The configured [%s] %s must be positive", group, key);
  return FALSE;
}

/* The library reads strings from the audio file only: the folders of the
 * static file are read with GLib's own key-file reader. */
static gboolean
read_folders (Session *session, const gchar *static_path, GError **error)
{
  g_autoptr (GKeyFile) key_file = g_key_file_new ();

  if (!g_key_file_load_from_file (key_file, static_path, G_KEY_FILE_NONE, error))
    return FALSE;
  /* A folder read before a later failure stays in the session, and session_clear() frees it. */
  session->recordings_dir = g_key_file_get_string (key_file, "session", "recordings", error);
  if (session->recordings_dir == NULL)
    return FALSE;
  session->sessions_dir = g_key_file_get_string (key_file, "session", "sessions", error);
  return session->sessions_dir != NULL;
}

/* Fills the defaults and limits that the request is read against. */
gboolean
session_load_settings (Session *session, Conf *conf, const gchar *static_path, GError **error)
{
  gint width, height, fps, max_width, max_height, duration, max_duration;

  /* The chain stops at the first failure, so ERROR is set at most once. */
  if (!read_positive (conf, "video", "width", &width, error)
      || !read_positive (conf, "video", "height", &height, error)
      || !read_positive (conf, "video", "fps", &fps, error)
      || !read_positive (conf, "video", "max-width", &max_width, error)
      || !read_positive (conf, "video", "max-height", &max_height, error)
      || !read_positive (conf, "video", "max-fps", &session->max_fps, error)
      || !read_positive (conf, "session", "duration", &duration, error)
      || !read_positive (conf, "session", "max-duration", &max_duration, error)
      || !conf_audio_read_boolean (conf, "audio", "enabled", &session->audio, error)
      || !read_folders (session, static_path, error))
    return FALSE;
  session->codec = conf_audio_read_string (conf, "audio", "codec", error);
  if (session->codec == NULL)
    return FALSE;
  /* The defaults are not compared with the limits here. read_options() checks whatever value ends
     up in force, so a default above its maximum is refused there when the request leaves that
     option out. */
  session->width = (guint) width;
  session->height = (guint) height;
  session->fps_numerator = fps;
  session->fps_denominator = 1;
  session->duration = (guint) duration;
  session->max_width = (guint) max_width;
  session->max_height = (guint) max_height;
  session->max_duration = (guint) max_duration;
  return TRUE;
}

/* Always returns FALSE, so that a failed check can set the error and return in one statement. */
static gboolean
invalid_option (GError **error, const gchar *name, const gchar *why)
{
  g_set_error (error, TARVEN_ERROR, SESSION_ERROR_BAD_REQUEST,
               "Invalid value for option '%s': %s", name, why);
  return FALSE;
}

static gboolean
read_mode (GHashTable *options, Session *session, GError **error)
{
  gint mode = MODE_LIVE;
  gint status = options_get_enum_with_default (options, "mode", &mode, MODE_LIVE,
                                               "live", MODE_LIVE,
                                               "playback", MODE_PLAYBACK,
                                               NULL);
  /* A missing mode is no error and leaves MODE_LIVE; any other status than found is refused. */
  if (status != OPTIONS_ENUM_FOUND && status != OPTIONS_ENUM_MISSING)
    {
      g_autofree gchar *text = NULL;
      options_get_string (options, "mode", &text);
      g_set_error (error, TARVEN_ERROR, SESSION_ERROR_BAD_REQUEST,
                   "Invalid value '%s' for option 'mode': expected live or playback",
                   text != NULL ? text : "");
      return FALSE;
    }
  session->mode = (StreamMode) mode;
  return TRUE;
}

/* Reads the options over the defaults already in the session and checks
 * them against its limits. */
static gboolean
read_options (GHashTable *options, Session *session, GError **error)
{
  options_get_unsigned_pair (options, "resolution", &session->width, &session->height);
  if (session->width == 0 || session->height == 0
      || session->width > session->max_width || session->height > session->max_height)
    return invalid_option (error, "resolution", "out of range");

  /* Compared as fractions: n/d > max exactly when n > max * d. */
  options_get_fraction (options, "fps", &session->fps_numerator, &session->fps_denominator);
  /* With a maximum of 30, 30000/1001 passes (30000 against 30030) and 61/2 is refused (61 against
     60). The denominator must be known to be positive first, as a negative one would turn the
     comparison round. The product is taken in 64 bits because max_fps times a large denominator
     can exceed a gint. */
  if (session->fps_numerator <= 0 || session->fps_denominator <= 0
      || (gint64) session->fps_numerator > (gint64) session->max_fps * session->fps_denominator)
    return invalid_option (error, "fps", "out of range");

  options_get_uint (options, "duration", &session->duration);
  if (session->duration == 0 || session->duration > session->max_duration)
    return invalid_option (error, "duration", "out of range");

  options_get_boolean (options, "audio", &session->audio);
  /* Without an id the session gets 0, so playback then looks for 0.webm. */
  options_get_uint_with_default (options, "id", &session->id, 0);
  return read_mode (options, session, error);
}

/* A recording is named by its number alone, never by request text. */
static gboolean
find_recording (Session *session, GError **error)
{
  g_autofree gchar *name = g_strdup_printf ("%u.webm", session->id);

  session->recording = g_build_filename (session->recordings_dir, name, NULL);
  /* A folder of that name does not count as a recording. */
  if (g_file_test (session->recording, G_FILE_TEST_IS_REGULAR))
    return TRUE;
  g_set_error (error, TARVEN_ERROR, SESSION_ERROR_NOT_FOUND, "No recording %u", session->id);
  return FALSE;
}

/* Needs session_load_settings() first: the defaults, the limits and the recordings folder all come
   from there. On failure the session may be partly changed, but what it owns is still freed by
   session_clear(). */
gboolean
session_parse_query (Session *session, const gchar *query, GError **error)
{
  g_autoptr (UrlOptionParser) parser = url_option_parser_new ();

  if (!options_register_parser (parser, parsers, NULL))
    {
      /* The table is fixed in the program, so its refusal is reported as a server error and not
         blamed on the request. */
      g_set_error (error, TARVEN_ERROR, SESSION_ERROR_SERVER, "The option table was refused");
      return FALSE;
    }
  g_autoptr (GHashTable) options = url_option_parser_parse (parser, query, error);
  if (options == NULL || !read_options (options, session, error))
    return FALSE;
  /* Live sessions succeed without a file lookup, and their recording stays unset. */
  return session->mode != MODE_PLAYBACK || find_recording (session, error);
}
