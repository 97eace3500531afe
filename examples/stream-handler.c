/* An example streaming-session request handler, run by a web server through
 * CGI. It reads the stream's settings from the request's query, answers
 * with a small JSON description of the session, and leaves the session's
 * access line, audit records and console lines behind.
 *
 * Its own settings come from the environment that the web server sets:
 *   STREAM_AUDIO_CONF, STREAM_STATIC_CONF  the two configuration files
 *   STREAM_SYSLOG_STDERR                   when set, system-log lines are
 *                                          copied to stderr too
 *
 * Query options: resolution=640x480, fps=30/1 (or 30), audio=yes|no,
 * mode=live|playback, id=<unsigned>. All are optional. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <tarven-conf.h>
#include <tarven-error.h>
#include <tarven-log.h>
#include <tarven-options.h>
#include <url-option-parser.h>

/* The example answers JSON in place of the stream it describes. */
#define PROTOCOL "HTTP"
#define STREAM_MIME "video/mp4"

/* Values of the enumerated mode option; they index mode_names. */
enum
{
  MODE_LIVE,
  MODE_PLAYBACK,
};

static const char *const mode_names[] = { "live", "playback" };

typedef struct
{
  guint id;
  guint width, height;
  gint fps_numerator, fps_denominator;
  gboolean audio;
  gint mode;
  gchar *codec;
} Session;

static void
session_clear (Session *session)
{
  g_clear_pointer (&session->codec, g_free);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (Session, session_clear)

static const OptionsParser parsers[] = {
  { "resolution", "resolution", &url_option_type_unsigned_pair },
  { "fps",        "fps",        &url_option_type_fraction },
  { "audio",      "audio",      &url_option_type_boolean },
  { "mode",       "mode",       &url_option_type_string },
  { "id",         "id",         &url_option_type_uint },
  { NULL, NULL, NULL },
};

/* stdout carries the HTTP response, so GLib's printing (the console
 * writer's informational lines) goes to stderr, which the web server logs. */
static void
print_to_stderr (const gchar *text)
{
  fputs (text, stderr);
}

static const gchar *
getenv_or (const gchar *name, const gchar *fallback)
{
  const gchar *value = g_getenv (name);
  return value != NULL ? value : fallback;
}

/* The client's port, or -1 when the web server gave none that makes sense. */
static gint
remote_port (void)
{
  guint64 port;
  const gchar *text = g_getenv ("REMOTE_PORT");
  if (text == NULL || !g_ascii_string_to_unsigned (text, 10, 0, 65535, &port, NULL))
    return -1;
  return (gint) port;
}

static Conf *
open_conf (void)
{
  const gchar *audio_path = g_getenv ("STREAM_AUDIO_CONF");
  const gchar *static_path = g_getenv ("STREAM_STATIC_CONF");
  g_autoptr (GError) error = NULL;

  if (audio_path == NULL || static_path == NULL)
    {
      g_critical ("STREAM_AUDIO_CONF and STREAM_STATIC_CONF must name the configuration files");
      return NULL;
    }
  Conf *conf = conf_new (audio_path, static_path, &error);
  if (conf == NULL)
    g_critical ("Failed to open the configuration %s, %s: %s", audio_path, static_path, error->message);
  return conf;
}

/* Fills the parts of the session that the request may leave out. */
static gboolean
read_defaults (Conf *conf, Session *session)
{
  g_autoptr (GError) error = NULL;
  gint width = 0, height = 0, fps = 0;

  if (!conf_static_read_int (conf, "video", "width", &width, &error)
      || !conf_static_read_int (conf, "video", "height", &height, &error)
      || !conf_static_read_int (conf, "video", "fps", &fps, &error)
      || !conf_audio_read_boolean (conf, "audio", "enabled", &session->audio, &error))
    {
      g_critical ("Failed to read the configuration: %s", error->message);
      return FALSE;
    }
  if (width <= 0 || height <= 0 || fps <= 0)
    {
      g_critical ("The configured video defaults must be positive");
      return FALSE;
    }
  session->width = (guint) width;
  session->height = (guint) height;
  session->fps_numerator = fps;
  session->fps_denominator = 1;
  session->codec = conf_audio_read_string (conf, "audio", "codec", NULL);
  return TRUE;
}

static gboolean
invalid_option (GError **error, const gchar *name)
{
  g_set_error (error, TARVEN_ERROR, 0, "Invalid value for option '%s'", name);
  return FALSE;
}

/* Reads the request's options over the defaults already in the session. */
static gboolean
read_options (GHashTable *options, Session *session, GError **error)
{
  options_get_unsigned_pair (options, "resolution", &session->width, &session->height);
  if (session->width == 0 || session->height == 0)
    return invalid_option (error, "resolution");

  options_get_fraction (options, "fps", &session->fps_numerator, &session->fps_denominator);
  if (session->fps_numerator <= 0 || session->fps_denominator <= 0)
    return invalid_option (error, "fps");

  options_get_boolean_with_default (options, "audio", &session->audio, session->audio);
  options_get_uint_with_default (options, "id", &session->id, 0);

  /* No default for a mode given but not in the list: that is an error. */
  gint status = options_get_enum_with_default (options, "mode", &session->mode, MODE_LIVE,
                                               "live", MODE_LIVE,
                                               "playback", MODE_PLAYBACK,
                                               NULL);
  if (status != OPTIONS_ENUM_FOUND && status != OPTIONS_ENUM_MISSING)
    {
      g_autofree gchar *mode = NULL;
      options_get_string (options, "mode", &mode);
      g_set_error (error, TARVEN_ERROR, 0,
                   "Invalid value '%s' for option 'mode': expected live or playback",
                   mode != NULL ? mode : "");
      return FALSE;
    }
  return TRUE;
}

static gboolean
parse_request (Session *session, GError **error)
{
  g_autoptr (UrlOptionParser) parser = url_option_parser_new ();

  if (!options_register_parser (parser, parsers, NULL))
    {
      g_set_error (error, TARVEN_ERROR, 0, "The option table was refused");
      return FALSE;
    }
  g_autoptr (GHashTable) options = url_option_parser_parse (parser, getenv_or ("QUERY_STRING", ""),
                                                            error);
  return options != NULL && read_options (options, session, error);
}

/* Appends TEXT as a JSON string: valid UTF-8, quotes, backslashes and
 * control characters escaped. */
static void
append_json_string (GString *out, const gchar *text)
{
  g_autofree gchar *valid = g_utf8_make_valid (text, -1);

  g_string_append_c (out, '"');
  for (const gchar *p = valid; *p != '\0'; p++)
    {
      guchar c = (guchar) *p;
      if (c == '"' || c == '\\')
        g_string_append_printf (out, "\\%c", c);
      else if (c < 0x20 || c == 0x7f)
        g_string_append_printf (out, "\\u%04x", c);
      else
        g_string_append_c (out, (gchar) c);
    }
  g_string_append_c (out, '"');
}

static void
respond (guint status, const gchar *reason, const GString *body)
{
  printf ("Status: %u %s\r\n"
          "Content-Type: application/json\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "\r\n"
          "%s\n", status, reason, body->str);
  fflush (stdout);
}

static int
respond_error (guint status, const gchar *reason, const gchar *message)
{
  g_autoptr (GString) body = g_string_new ("{\"error\":");
  append_json_string (body, message);
  g_string_append_c (body, '}');
  respond (status, reason, body);
  return EXIT_SUCCESS;
}

static void
respond_session (const Session *session)
{
  g_autoptr (GString) body = g_string_new (NULL);

  g_string_append_printf (body,
                          "{\"id\":%u,\"resolution\":{\"width\":%u,\"height\":%u},"
                          "\"fps\":{\"numerator\":%d,\"denominator\":%d},"
                          "\"audio\":%s,\"mode\":\"%s\",\"codec\":",
                          session->id, session->width, session->height,
                          session->fps_numerator, session->fps_denominator,
                          session->audio ? "true" : "false",
                          mode_names[session->mode]);
  if (session->audio && session->codec != NULL)
    append_json_string (body, session->codec);
  else
    g_string_append (body, "null");
  g_string_append_c (body, '}');
  respond (200, "OK", body);
}

/* One CGI process serves one session: the active-stream count is its own. */
static void
serve (const Session *session)
{
  const gchar *remote_addr = getenv_or ("REMOTE_ADDR", "unknown");
  const gchar *user_agent = getenv_or ("HTTP_USER_AGENT", "");
  const gchar *user = getenv_or ("REMOTE_USER", "");
  gint port = remote_port ();

  log_access (PROTOCOL, STREAM_MIME, TRUE, remote_addr, port);
  log_audit_access (session->id, PROTOCOL, TRUE, remote_addr, port, user_agent, user,
                    session->audio, TRUE);
  log_audit_active_streams (1);
  g_info ("Session %u started: %ux%u at %d/%d fps, audio %s, mode %s",
          session->id, session->width, session->height,
          session->fps_numerator, session->fps_denominator,
          session->audio ? "on" : "off", mode_names[session->mode]);

  respond_session (session);

  log_audit_access (session->id, PROTOCOL, FALSE, remote_addr, port, user_agent, user,
                    session->audio, TRUE);
  log_audit_active_streams (0);
  log_access (PROTOCOL, STREAM_MIME, FALSE, remote_addr, port);
  g_info ("Session %u ended", session->id);
}

int
main (void)
{
  g_auto (Session) session = { 0 };
  g_autoptr (GError) error = NULL;

  /* Console lines are converted to the locale's character set. */
  setlocale (LC_ALL, "");
  log_init ();
  g_set_print_handler (print_to_stderr);
  openlog ("stream-handler", LOG_PID | (g_getenv ("STREAM_SYSLOG_STDERR") != NULL ? LOG_PERROR : 0),
           LOG_AUTHPRIV);

  g_autoptr (Conf) conf = open_conf ();
  if (conf == NULL || !read_defaults (conf, &session))
    return respond_error (500, "Internal Server Error", "The server's configuration is unavailable");

  if (!parse_request (&session, &error))
    {
      /* Request text must not forge console lines: escape it. */
      g_autofree gchar *escaped = g_strescape (error->message, NULL);
      g_warning ("Rejected a request: %s", escaped);
      return respond_error (400, "Bad Request", error->message);
    }

  serve (&session);
  return EXIT_SUCCESS;
}
