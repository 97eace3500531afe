/* The request's options over the defaults and limits of the configuration. */
#include "session.h"

#include <tarven-options.h>
#include <url-option-parser.h>

#include "handler-error.h"
#include "recordings.h"

/* How much of a request's text a message quotes: a client must not fill
 * the console or the answer with it. */
#define QUOTED_CHARS 64

static const OptionsParser parsers[] = {
  { "resolution", "resolution", &url_option_type_unsigned_pair },
  { "fps",        "fps",        &url_option_type_fraction },
  { "audio",      "audio",      &url_option_type_boolean },
  { "mode",       "mode",       &url_option_type_string },
  { "id",         "id",         &url_option_type_uint },
  { "duration",   "duration",   &url_option_type_uint },
  { "start",      "start",      &url_option_type_uint },
  { "time",       "time",       &url_option_type_uint },
  { NULL, NULL, NULL },
};

static const gchar *const mode_names[] = { "live", "playback" };

const gchar *
session_mode_name (const Session *session)
{
  return mode_names[session->mode];
}

void
session_clear (Session *session)
{
  g_clear_pointer (&session->codec, g_free);
  g_clear_pointer (&session->recordings_dir, g_free);
  g_clear_pointer (&session->sessions_dir, g_free);
  g_clear_pointer (&session->sources_dir, g_free);
  g_clear_pointer (&session->source_program, g_free);
  g_clear_pointer (&session->recording, g_free);
}

static gboolean
read_audio (Session *session, Conf *audio, GError **error)
{
  if (!audio_settings_read (audio, &session->audio_settings, error))
    return FALSE;
  session->codec = conf_audio_read_string (audio, "audio", "codec", error);
  return session->codec != NULL;
}

gboolean
session_load_settings (Session *session, Conf *audio, const Settings *settings, GError **error)
{
  g_autoptr (GError) read_error = NULL;

  if (!read_audio (session, audio, &read_error))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                   "Failed to read the configuration: %s", read_error->message);
      return FALSE;
    }
  session->width = (guint) settings->width;
  session->height = (guint) settings->height;
  session->fps_numerator = settings->fps;
  session->fps_denominator = 1;
  session->duration = (guint) settings->duration;
  session->max_width = (guint) settings->max_width;
  session->max_height = (guint) settings->max_height;
  session->max_fps = settings->max_fps;
  session->max_duration = (guint) settings->max_duration;
  session->max_streams = (guint) settings->max_streams;
  session->max_sources = (guint) settings->max_sources;
  session->start_timeout = (guint) settings->start_timeout;
  session->recordings_dir = g_strdup (settings->recordings);
  session->sessions_dir = g_strdup (settings->sessions);
  session->sources_dir = g_strdup (settings->sources);
  session->source_program = g_strdup (settings->program);
  /* The audio track is there by default while the audio is enabled. */
  session->audio = session->audio_settings.enabled;
  return TRUE;
}

/* What OPTION takes, in words, with the session's limits. */
static gchar *
expected_value (const Session *session, const gchar *option)
{
  if (g_str_equal (option, "resolution"))
    return g_strdup_printf ("a size from %ux%u to %ux%u, as 640x480", session->min_width,
                            session->min_height, session->max_width, session->max_height);
  if (g_str_equal (option, "fps"))
    return g_strdup_printf ("a frame rate above 0 and at most %d, as 25 or 30000/1001",
                            session->max_fps);
  if (g_str_equal (option, "duration"))
    return g_strdup_printf ("a whole number of seconds from 1 to %u", session->max_duration);
  if (g_str_equal (option, "id") || g_str_equal (option, "start"))
    return g_strdup_printf ("a whole number from 0 to %u", G_MAXUINT);
  if (g_str_equal (option, "time"))
    return g_strdup ("a time (Unix seconds), in playback");
  if (g_str_equal (option, "audio"))
    return g_strdup ("yes or no");
  /* mode, the one option left */
  return g_strdup ("live or playback");
}

static gboolean
invalid_option (GError **error, const Session *session, const gchar *option)
{
  g_autofree gchar *expected = expected_value (session, option);

  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BAD_REQUEST,
               "Invalid value for option '%s': expected %s", option, expected);
  return FALSE;
}

/* Request TEXT as a message quotes it: valid UTF-8, and its first
 * QUOTED_CHARS characters only. */
static gchar *
quote (const gchar *text)
{
  g_autofree gchar *valid = g_utf8_make_valid (text, -1);

  if (g_utf8_strlen (valid, -1) <= QUOTED_CHARS)
    return g_steal_pointer (&valid);
  g_autofree gchar *head = g_utf8_substring (valid, 0, QUOTED_CHARS);
  return g_strconcat (head, "…", NULL);
}

static gboolean
read_mode (GHashTable *options, Session *session, GError **error)
{
  gint mode = MODE_LIVE;
  gint status = options_get_enum_with_default (options, "mode", &mode, MODE_LIVE,
                                               "live", MODE_LIVE,
                                               "playback", MODE_PLAYBACK,
                                               NULL);
  if (status != OPTIONS_ENUM_FOUND && status != OPTIONS_ENUM_MISSING)
    {
      g_autofree gchar *text = NULL;
      options_get_string (options, "mode", &text);
      g_autofree gchar *quoted = quote (text != NULL ? text : "");
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BAD_REQUEST,
                   "Invalid value '%s' for option 'mode': expected live or playback", quoted);
      return FALSE;
    }
  session->mode = (StreamMode) mode;
  return TRUE;
}

/* The recording that holds TIME (Unix seconds): of the segments named by
 * their start, the latest that starts at it or before and lasts past it,
 * which becomes the session's id, and the position in it its start.
 * Errors: HANDLER_ERROR_NOT_FOUND. */
static gboolean
find_time (Session *session, guint time, GError **error)
{
  g_autoptr (GDir) dir = g_dir_open (session->recordings_dir, 0, NULL);
  const gchar *name;
  guint64 best = 0;
  gboolean found = FALSE;

  while (dir != NULL && (name = g_dir_read_name (dir)) != NULL)
    {
      gchar *end = NULL;
      guint64 start = g_ascii_isdigit (name[0]) ? g_ascii_strtoull (name, &end, 10) : 0;
      if (end != NULL && g_str_equal (end, ".webm") && start <= time && (!found || start > best))
        {
          best = start;
          found = TRUE;
        }
    }
  g_autofree gchar *file = g_strdup_printf ("%" G_GUINT64_FORMAT ".webm", best);
  g_autofree gchar *path = g_build_filename (session->recordings_dir, file, NULL);
  if (!found || time >= best + recordings_duration (path))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_NOT_FOUND, "No recording holds the time %u",
                   time);
      return FALSE;
    }
  session->id = (guint) best;
  session->start = time - (guint) best;
  return TRUE;
}

/* Reads the options over the defaults already in the session and checks
 * them against its limits. */
static gboolean
read_options (GHashTable *options, Session *session, GError **error)
{
  options_get_unsigned_pair (options, "resolution", &session->width, &session->height);
  if (session->width < session->min_width || session->height < session->min_height
      || session->width > session->max_width || session->height > session->max_height)
    return invalid_option (error, session, "resolution");

  /* Compared as fractions: n/d > max exactly when n > max * d. */
  options_get_fraction (options, "fps", &session->fps_numerator, &session->fps_denominator);
  if (session->fps_numerator <= 0 || session->fps_denominator <= 0
      || (gint64) session->fps_numerator > (gint64) session->max_fps * session->fps_denominator)
    return invalid_option (error, session, "fps");

  options_get_uint (options, "duration", &session->duration);
  if (session->duration == 0 || session->duration > session->max_duration)
    return invalid_option (error, session, "duration");

  options_get_boolean (options, "audio", &session->audio);
  options_get_uint_with_default (options, "id", &session->id, 0);
  options_get_uint_with_default (options, "start", &session->start, 0);
  if (!read_mode (options, session, error))
    return FALSE;
  guint time;
  if (!options_get_uint (options, "time", &time))
    return TRUE;
  if (session->mode != MODE_PLAYBACK)
    return invalid_option (error, session, "time");
  return find_time (session, time, error);
}

/* The option whose value did not parse, named with the same words as one
 * out of range: the parser's message names only a type ("not a valid
 * uint"). Each option is parsed alone to find it; NULL for an error that
 * is not a value's (a malformed query). */
static const gchar *
find_unparsed_option (const GError *parse_error, const gchar *query)
{
  if (!g_error_matches (parse_error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_VALUE))
    return NULL;
  for (const OptionsParser *entry = parsers; entry->second != NULL; entry++)
    {
      const OptionsParser alone[] = { *entry, { NULL, NULL, NULL } };
      g_autoptr (UrlOptionParser) parser = url_option_parser_new ();
      g_autoptr (GHashTable) options = NULL;

      if (options_register_parser (parser, alone, NULL)
          && (options = url_option_parser_parse (parser, query, NULL)) == NULL)
        return (const gchar *) entry->second;
    }
  return NULL;
}

/* A recording is named by its number alone, never by request text. */
static gboolean
find_recording (Session *session, GError **error)
{
  g_autofree gchar *name = g_strdup_printf ("%u.webm", session->id);

  session->recording = g_build_filename (session->recordings_dir, name, NULL);
  if (g_file_test (session->recording, G_FILE_TEST_IS_REGULAR))
    return TRUE;
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_NOT_FOUND, "No recording %u", session->id);
  return FALSE;
}

gboolean
session_parse_query (Session *session, const gchar *query, GError **error)
{
  g_autoptr (UrlOptionParser) parser = url_option_parser_new ();
  g_autoptr (GError) parse_error = NULL;

  if (!options_register_parser (parser, parsers, NULL))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "The option table was refused");
      return FALSE;
    }
  /* The parser's own errors are the client's fault too. */
  g_autoptr (GHashTable) options = url_option_parser_parse (parser, query, &parse_error);
  if (options == NULL)
    {
      const gchar *option = find_unparsed_option (parse_error, query);
      if (option != NULL)
        return invalid_option (error, session, option);
      g_set_error_literal (error, HANDLER_ERROR, HANDLER_ERROR_BAD_REQUEST, parse_error->message);
      return FALSE;
    }
  if (!read_options (options, session, error))
    return FALSE;
  return session->mode != MODE_PLAYBACK || find_recording (session, error);
}
