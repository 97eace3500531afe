/* A streaming-session request handler, run by a web server through CGI:
 * one process serves one session. It streams WebM (VP8 video, and audio
 * unless the request leaves it out) as it is produced, follows edits of
 * the audio configuration while it plays, and leaves the session's access
 * line, audit records and console lines behind however the session ends.
 *
 * Its settings come from the environment that the web server sets:
 *   STREAM_AUDIO_CONF, STREAM_STATIC_CONF  the two configuration files
 *   STREAM_SYSLOG_STDERR                   when set, system-log lines are
 *                                          copied to stderr too
 *
 * Query options, all optional: resolution=640x480, fps=25/1 (or 25),
 * audio=yes|no, mode=live|playback, id=<unsigned> (the session, and in
 * playback the recording), duration=<seconds>. */
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gst/gst.h>

#include <tarven-conf.h>
#include <tarven-error.h>
#include <tarven-log.h>

#include "records.h"
#include "reload.h"
#include "session.h"
#include "stream.h"

typedef struct
{
  GMainLoop *loop;
  Stream *stream;
  gboolean finishing;
} Run;

/* stdout carries the HTTP response, so GLib's printing (the console
 * writer's informational lines) goes to stderr, which the web server logs. */
static void
print_to_stderr (const gchar *text)
{
  fputs (text, stderr);
}

static const gchar *
reason_phrase (gint status)
{
  switch (status)
    {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Internal Server Error";
    }
}

/* Answers an error with a JSON body: the message with quotes, backslashes
 * and control characters escaped. */
static int
respond_error (gint status, const gchar *message)
{
  g_autofree gchar *valid = g_utf8_make_valid (message, -1);
  g_autoptr (GString) body = g_string_new ("{\"error\":\"");

  for (const gchar *p = valid; *p != '\0'; p++)
    {
      guchar c = (guchar) *p;
      if (c == '"' || c == '\\')
        g_string_append_printf (body, "\\%c", c);
      else if (c < 0x20 || c == 0x7f)
        g_string_append_printf (body, "\\u%04x", c);
      else
        g_string_append_c (body, (gchar) c);
    }
  printf ("Status: %d %s\r\n"
          "Content-Type: application/json\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "\r\n"
          "%s\"}\n", status, reason_phrase (status), body->str);
  fflush (stdout);
  return EXIT_SUCCESS;
}

static void
respond_stream (void)
{
  printf ("Status: 200 OK\r\n"
          "Content-Type: video/webm\r\n"
          "Cache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "\r\n");
  fflush (stdout);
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
    g_critical ("Failed to open the configuration %s, %s: %s", audio_path, static_path,
                error->message);
  return conf;
}

static void
on_stream_end (gpointer user_data)
{
  Run *run = user_data;
  g_main_loop_quit (run->loop);
}

/* The end of the stream could not be written in time (a client that
 * stopped reading): stop without it. */
static gboolean
on_finish_overdue (gpointer user_data)
{
  Run *run = user_data;
  g_warning ("The stream's end was not written in time");
  g_main_loop_quit (run->loop);
  return G_SOURCE_REMOVE;
}

/* The duration is over: end the stream after its last frames. */
static gboolean
on_duration_over (gpointer user_data)
{
  Run *run = user_data;
  run->finishing = TRUE;
  stream_finish (run->stream);
  g_timeout_add_seconds (5, on_finish_overdue, run);
  return G_SOURCE_REMOVE;
}

/* SIGTERM or SIGINT, from the web server or an operator: stop now. */
static gboolean
on_stop_signal (gpointer user_data)
{
  Run *run = user_data;
  g_info ("Stopped by a signal");
  g_main_loop_quit (run->loop);
  return G_SOURCE_CONTINUE;
}

/* The session's end records are written once: by the main thread when the
 * pipeline has stopped, or by the deadline thread when it has not stopped
 * in time. */
typedef struct
{
  const Session *session;
  const Client *client;
  SessionMark *mark;
} Ending;

static GMutex ending_lock;
static GCond ending_cond;
static gboolean ending_claimed;

/* TRUE for the first claim; with a DEADLINE it waits until then for
 * another claim first. */
static gboolean
ending_claim (gint64 deadline)
{
  g_mutex_lock (&ending_lock);
  while (deadline != 0 && !ending_claimed
         && g_cond_wait_until (&ending_cond, &ending_lock, deadline))
    ;
  gboolean first = !ending_claimed;
  ending_claimed = TRUE;
  g_cond_signal (&ending_cond);
  g_mutex_unlock (&ending_lock);
  return first;
}

/* A pipeline held up writing to a client that stopped reading may never
 * stop: past the deadline the records are written without it and the
 * process ends. */
static gpointer
end_by_deadline (gpointer user_data)
{
  const Ending *ending = user_data;

  if (ending_claim (g_get_monotonic_time () + 5 * G_TIME_SPAN_SECOND))
    {
      g_warning ("The stream did not stop in time");
      records_stop (ending->session, ending->client, ending->mark);
      _exit (EXIT_SUCCESS);
    }
  return NULL;
}

/* Streams the session until it ends by any path, between its records. */
static void
serve (const Session *session, Conf *conf, Stream *stream, Run *run)
{
  Client client;
  SessionMark mark = { NULL, -1 };

  client_from_environment (&client);
  respond_stream ();
  records_start (session, &client, &mark);
  g_info ("Session %u started: %ux%u at %d/%d fps, audio %s, mode %s, %u s",
          session->id, session->width, session->height,
          session->fps_numerator, session->fps_denominator,
          session->audio ? "on" : "off", session_mode_name (session), session->duration);

  g_autoptr (AudioWatch) watch = audio_watch_new (conf, g_getenv ("STREAM_AUDIO_CONF"), stream,
                                                  session->id);
  guint timer = g_timeout_add (session->duration * 1000u, on_duration_over, run);
  stream_play (stream, on_stream_end, run);
  g_main_loop_run (run->loop);
  if (!run->finishing)
    g_source_remove (timer);

  Ending ending = { session, &client, &mark };
  GThread *deadline = g_thread_new ("end-deadline", end_by_deadline, &ending);
  stream_stop (stream);
  if (ending_claim (0))
    records_stop (session, &client, &mark);
  g_thread_join (deadline);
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
  /* A client gone must come back as a write error, not kill the process
   * before its records are written; a reload signal before the watch is
   * in place has nothing to reload. */
  signal (SIGPIPE, SIG_IGN);
  signal (SIGHUP, SIG_IGN);
  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  Run run = { loop, NULL, FALSE };
  g_unix_signal_add (SIGTERM, on_stop_signal, &run);
  g_unix_signal_add (SIGINT, on_stop_signal, &run);
  gst_init (NULL, NULL);

  g_autoptr (Conf) conf = open_conf ();
  if (conf == NULL
      || !session_load_settings (&session, conf, g_getenv ("STREAM_STATIC_CONF"), &error))
    {
      if (error != NULL)
        g_critical ("Failed to read the configuration: %s", error->message);
      return respond_error (500, "The server's configuration is unavailable");
    }

  const gchar *query = g_getenv ("QUERY_STRING");
  if (!session_parse_query (&session, query != NULL ? query : "", &error))
    {
      gint status = error->domain == TARVEN_ERROR ? error->code : SESSION_ERROR_BAD_REQUEST;
      /* Request text must not forge console lines: escape it. */
      g_autofree gchar *escaped = g_strescape (error->message, NULL);
      g_warning ("Rejected a request: %s", escaped);
      return respond_error (status, error->message);
    }

  g_autoptr (Stream) stream = stream_new (&session, &error);
  if (stream == NULL)
    {
      g_critical ("Cannot stream: %s", error->message);
      return respond_error (500, "The stream cannot be made");
    }
  run.stream = stream;
  serve (&session, conf, stream, &run);
  return EXIT_SUCCESS;
}
