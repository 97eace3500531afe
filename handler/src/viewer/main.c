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
 * GET streams; HEAD answers the same headers without a session; other
 * methods are refused. Query options, all optional: resolution=640x480,
 * fps=25/1 (or 25), audio=yes|no, mode=live|playback, id=<unsigned> (the
 * session, and in playback the recording), duration=<seconds>. Run as
 * /metrics or /basic/metrics (the web server's SCRIPT_NAME; the second for
 * scrapers that speak Basic only) it answers the service's metrics
 * instead of a stream; run as /status, the viewer page's JSON (the viewers
 * now and the qualities the page offers); run as /recordings, the JSON
 * list of the recordings. In playback start=<seconds> starts that far
 * into the recording, and time=<Unix seconds> plays the recording that
 * holds that time from there. */
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <glib-unix.h>
#include <gst/gst.h>

#include <tarven-conf.h>
#include <tarven-log.h>

#include "counters.h"
#include "handler-error.h"
#include "locks.h"
#include "metrics.h"
#include "recordings.h"
#include "records.h"
#include "reload.h"
#include "response.h"
#include "session.h"
#include "settings.h"
#include "source-link.h"
#include "stream.h"
#include "webm.h"

/* The handler's own steps among its playback pipeline's, for GST_DEBUG
 * (a live stream is copied without GStreamer). */
GST_DEBUG_CATEGORY_STATIC (stream_debug);
#define GST_CAT_DEFAULT stream_debug

/* How long the stream's end may take to be written once its duration is
 * over. */
#define END_DEADLINE_SECONDS 5

typedef struct
{
  GMainLoop *loop;
  Stream *stream;
  AudioWatch *watch;           /* while the session follows the audio file */
  gchar *source;               /* a live session's source's profile */
  gboolean finishing;
  gboolean stopped;            /* by a signal */
} Run;

/* stdout carries the HTTP response, so GLib's printing (the console
 * writer's informational lines) goes to stderr, which the web server logs. */
static void
print_to_stderr (const gchar *text)
{
  fputs (text, stderr);
}

/* Request text as a console line may show it: control characters,
 * quotes and backslashes escaped, so that it cannot forge lines; other
 * characters than ASCII kept as they are. */
static gchar *
escape_for_console (const gchar *text)
{
  g_autofree gchar *valid = g_utf8_make_valid (text, -1);
  gchar non_ascii[129];

  for (gint i = 0; i < 128; i++)
    non_ascii[i] = (gchar) (0x80 + i);
  non_ascii[128] = '\0';
  return g_strescape (valid, non_ascii);
}

/* The client's faults: a warning that quotes the request, and the answer. */
static int
reject (const GError *error)
{
  g_autofree gchar *escaped = escape_for_console (error->message);

  g_warning ("Rejected a request: %s", escaped);
  return respond_error (error);
}

/* The server's faults: the reason on the console, a fixed answer. */
static int
fail (const GError *error)
{
  g_critical ("%s", error->message);
  return respond_error (error);
}

/* GET, or HEAD (HEAD set), from the CGI environment; a program run by
 * hand, without one, serves a GET. */
static gboolean
read_method (gboolean *head, GError **error)
{
  const gchar *method = g_getenv ("REQUEST_METHOD");

  *head = g_strcmp0 (method, "HEAD") == 0;
  if (method == NULL || *head || g_str_equal (method, "GET"))
    return TRUE;
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BAD_METHOD, "Method %s is not allowed",
               method);
  return FALSE;
}

/* The audio file through the library, which re-reads it while the session
 * runs. */
static Conf *
open_audio (GError **error)
{
  const gchar *audio_path = g_getenv (AUDIO_CONF_VARIABLE);
  g_autoptr (GError) open_error = NULL;
  Conf *audio;

  if (audio_path == NULL)
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                   AUDIO_CONF_VARIABLE " must name the audio file");
      return NULL;
    }
  audio = conf_new (audio_path, NULL, &open_error);
  if (audio == NULL)
    g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                 "Failed to open the configuration %s: %s", audio_path, open_error->message);
  return audio;
}

/* The static file's faults are the server's; a key's says that the file
 * was read. */
static int
fail_settings (const GError *settings_error)
{
  g_autoptr (GError) error = NULL;

  if (settings_error->code == SETTINGS_ERROR_VALUE)
    g_set_error (&error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                 "Failed to read the configuration: %s", settings_error->message);
  else
    g_set_error_literal (&error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                         settings_error->message);
  return fail (error);
}

/* The metrics page: it needs only the counters, so it still answers while
 * the configuration is broken. */
static int
answer_metrics (gboolean counted, const gchar *sessions_dir, gboolean head)
{
  g_autoptr (GError) error = NULL;

  if (!counted)
    {
      g_set_error (&error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE, "No metrics without counters");
      return fail (error);
    }
  g_autoptr (GHashTable) by_source = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  guint active = sessions_count (sessions_dir, by_source);
  return metrics_respond (active, by_source, head);
}

/* The viewer page's status: the sessions running now, and the qualities
 * of the static file's [page] (none when it lists none). */
static int
answer_status (gboolean counted, const Settings *settings, gboolean head)
{
  g_autoptr (GError) error = NULL;

  if (!counted)
    {
      g_set_error (&error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                   "No status without the static file");
      return fail (error);
    }
  return respond_status (sessions_count (settings->sessions, NULL), settings->qualities, head);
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
  g_timeout_add_seconds (END_DEADLINE_SECONDS, on_finish_overdue, run);
  return G_SOURCE_REMOVE;
}

/* SIGTERM or SIGINT, from the web server or an operator: stop now. */
static gboolean
on_stop_signal (gpointer user_data)
{
  Run *run = user_data;
  g_info ("Stopped by a signal");
  run->stopped = TRUE;
  g_main_loop_quit (run->loop);
  return G_SOURCE_CONTINUE;
}

/* SIGHUP: read the audio file again, if the session follows it. */
static gboolean
on_reload_signal (gpointer user_data)
{
  Run *run = user_data;
  if (run->watch != NULL)
    audio_watch_reload (run->watch);
  return G_SOURCE_CONTINUE;
}

static void
set_audio (const AudioSettings *settings, gpointer stream)
{
  stream_set_audio (stream, settings);
}

static void
stop_stream (gpointer data)
{
  stream_stop (data);
}

/* The session's console line: what the stream sends, in playback the
 * recording's own picture and length. */
static void
log_start (const Session *session, const StreamInfo *info)
{
  g_autofree gchar *length = session->mode == MODE_LIVE
                             ? g_strdup_printf ("%u s", session->duration)
                             : info->length > 0
                             ? g_strdup_printf ("recording of %.1f s", info->length)
                             : g_strdup ("recording of unknown length");
  g_autofree gchar *from = session->mode == MODE_PLAYBACK && session->start > 0
                           ? g_strdup_printf (", from %u s", session->start) : g_strdup ("");

  g_info ("Session %u started: %ux%u at %d/%d fps, audio %s, mode %s, %s%s", session->id,
          info->width, info->height, info->fps_numerator, info->fps_denominator,
          info->audio ? "on" : "off", session_mode_name (session), length, from);
}

/* Streams the prepared session, admitted with MARK, until it ends by any
 * path, between its records. */
static void
serve (const Session *session, SessionMark *mark, Conf *conf, const StreamInfo *info, Run *run)
{
  g_autoptr (GError) error = NULL;
  Records records;

  records_init (&records, mark, session->id, session->sessions_dir, run->source, info->audio,
                info->video);
  respond_stream ();
  records_start (&records);
  log_start (session, info);
  /* A stream without audio has no settings to follow; a live stream's
   * source follows them for all its viewers. */
  if (info->audio && session->mode == MODE_PLAYBACK)
    {
      g_autofree gchar *who = g_strdup_printf ("Session %u", session->id);
      run->watch = audio_watch_new (conf, g_getenv (AUDIO_CONF_VARIABLE), set_audio,
                                    run->stream, who);
    }
  guint timer = g_timeout_add (session->duration * 1000u, on_duration_over, run);
  if (stream_play (run->stream, on_stream_end, run, &error))
    g_main_loop_run (run->loop);
  else
    g_warning ("%s", error->message);
  if (!run->finishing)
    g_source_remove (timer);

  records.end = run->finishing ? COUNTER_ENDED_DURATION
                : run->stopped ? COUNTER_ENDED_STOPPED : COUNTER_ENDED_STREAM;
  /* Stopping may hang on a client that stopped reading (see
   * stream_stop()): the records do not wait for it. */
  records_stop (&records, stop_stream, run->stream);
  /* A live stream that ends by itself (not at its duration, nor by a
   * signal) lost its source, or its client, who reads nothing more: the
   * page tells a stopped source from a lost connection by these words. */
  if (records.end == COUNTER_ENDED_STREAM && session->mode == MODE_LIVE)
    respond_stream_note ("The stream's source stopped");
  g_clear_pointer (&run->watch, audio_watch_free);
  g_info ("Session %u ended", session->id);
}

/* A live session's frames: those of the source of its profile, started
 * now if none runs. */
static SharedFrames *
attach_source (const Session *session, SourceLink *link, GError **error)
{
  g_auto (SourceProfile) profile = { 0 };

  source_profile_init (&profile, session->width, session->height, session->fps_numerator,
                       session->fps_denominator, session->audio ? session->codec : NULL);
  return source_link_attach (link, session->sources_dir, session->source_program, &profile,
                             session->max_sources, session->start_timeout, error);
}

/* Streams the checked SESSION: its place among the device's streams,
 * its source or recording, its answer and records. Returns the exit
 * status. */
static int
stream_session (Session *session, Conf *conf, Run *run)
{
  g_autoptr (GError) error = NULL;

  /* The session's place among the device's streams, held from here on. */
  SessionMark mark;
  if (!session_mark_admit (&mark, session->sessions_dir, session->max_streams,
                           locks_deadline (session->start_timeout), &error))
    return g_error_matches (error, HANDLER_ERROR, HANDLER_ERROR_BUSY) ? reject (error)
                                                                      : fail (error);
  /* Only a recording's pipeline needs GStreamer: a live stream is copied. */
  if (session->mode == MODE_PLAYBACK)
    {
      gst_init (NULL, NULL);
      GST_DEBUG_CATEGORY_INIT (stream_debug, "tarven-stream", 0, "the viewer's stream handler");
      GST_DEBUG ("Session %u plays %s at %ux%u, audio %s", session->id, session->recording,
                 session->width, session->height, session->audio ? "on" : "off");
    }
  SourceLink link = { NULL, NULL, -1, 0, 0, 0, NULL };
  g_autoptr (SharedFrames) frames = session->mode != MODE_LIVE ? NULL
                                    : stream_check_live (session, &error)
                                    ? attach_source (session, &link, &error) : NULL;
  g_autoptr (Stream) stream = error == NULL ? stream_new (session, frames, &link, &error) : NULL;
  StreamInfo info;
  if (stream == NULL || !stream_prepare (stream, &info, &error))
    {
      source_link_clear (&link);
      session_mark_drop (&mark);
      /* A limit is the device's state, not a fault. */
      if (g_error_matches (error, HANDLER_ERROR, HANDLER_ERROR_BUSY))
        return reject (error);
      g_prefix_error (&error, "Cannot stream: ");
      return fail (error);
    }
  run->stream = stream;
  run->source = frames != NULL ? source_link_name (&link) : NULL;
  serve (session, &mark, conf, &info, run);
  g_free (run->source);
  g_clear_pointer (&stream, stream_free);
  g_clear_pointer (&frames, shared_frames_free);
  source_link_clear (&link);
  return EXIT_SUCCESS;
}

int
main (void)
{
  g_auto (Session) session = { 0 };
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = NULL;
  g_auto (Settings) settings = { 0 };
  g_autoptr (GError) settings_error = NULL;
  gboolean head;

  /* Console lines are converted to the locale's character set. */
  setlocale (LC_ALL, "");
  log_init ();
  g_set_print_handler (print_to_stderr);
  openlog ("stream-handler", LOG_PID | (g_getenv ("STREAM_SYSLOG_STDERR") != NULL ? LOG_PERROR : 0),
           LOG_AUTHPRIV);
  /* A client gone must come back as a write error, not kill the process
   * before its records are written. */
  signal (SIGPIPE, SIG_IGN);
  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  Run run = { loop, NULL, NULL, NULL, FALSE, FALSE };
  g_unix_signal_add (SIGTERM, on_stop_signal, &run);
  g_unix_signal_add (SIGINT, on_stop_signal, &run);
  /* Handled until the process ends: once no source handles a signal, GLib
   * restores its default action, which for SIGHUP ends the process. */
  g_unix_signal_add (SIGHUP, on_reload_signal, &run);

  /* The counter store first, so that every refusal is counted, even one
   * for a broken audio file or a static file with a key refused. */
  gboolean read = settings_read (&settings, g_getenv (STATIC_CONF_VARIABLE), SETTINGS_VIEWER,
                                 &settings_error);
  g_autoptr (GError) counters_error = NULL;
  gboolean counted = settings.sessions != NULL
                     && counters_open (settings.sessions, &counters_error);
  if (!counted)
    g_warning ("Nothing is counted: %s",
               counters_error != NULL ? counters_error->message : settings_error->message);
  if (!read_method (&head, &error))
    return reject (error);
  const gchar *script = g_getenv ("SCRIPT_NAME");
  if (g_strcmp0 (script, "/metrics") == 0 || g_strcmp0 (script, "/basic/metrics") == 0)
    return answer_metrics (counted, settings.sessions, head);
  if (g_strcmp0 (script, "/status") == 0)
    return answer_status (counted, &settings, head);
  if (!read)
    return fail_settings (settings_error);
  if ((conf = open_audio (&error)) == NULL
      || !session_load_settings (&session, conf, &settings, &error))
    return fail (error);
  if (g_strcmp0 (script, "/recordings") == 0)
    return recordings_respond (session.recordings_dir, head);
  /* The smallest picture is the muxer's, for HEAD too. */
  session.min_width = WEBM_MIN_WIDTH;
  session.min_height = WEBM_MIN_HEIGHT;
  const gchar *query = g_getenv ("QUERY_STRING");
  if (!session_parse_query (&session, query != NULL ? query : "", &error))
    return reject (error);
  if (head)
    {
      respond_stream ();
      return EXIT_SUCCESS;
    }

  return stream_session (&session, conf, &run);
}
