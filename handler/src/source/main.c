/* A stream profile's source: captures once, encodes once, and publishes
 * the encoded frames to every viewer's handler (see source-link.h). The
 * first viewer's handler starts it with the profile's name as its one
 * argument and waits for its "ready" line on stdout; it then lives on its
 * own, in a session of its own, and leaves once no viewer has held its
 * place for the configured idle time, removing its files. SIGTERM or
 * SIGINT end it at once; its viewers then end their sessions. It follows
 * the audio file as a handler did (see reload.h), for all its viewers at
 * once; SIGHUP reads the file again.
 *
 * Its settings come from the environment the handler had:
 *   STREAM_STATIC_CONF   [session] sources (the folder of the sources'
 *                        files), [session] sessions (the counter store's
 *                        folder), [source] idle (seconds, default 10)
 *                        and frames (the frames kept for viewers behind),
 *                        [source] capture (test or devices), video-device
 *                        and audio-device (the devices' V4L2 path and ALSA
 *                        name)
 *   STREAM_AUDIO_CONF    the audio file */
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gst/gst.h>

#include <tarven-conf.h>
#include <tarven-log.h>

#include "counters.h"
#include "encoder.h"
#include "handler-error.h"
#include "reload.h"
#include "audio-settings.h"
#include "source-link.h"

#define DEFAULT_IDLE_SECONDS 10
#define DEFAULT_VIDEO_DEVICE "/dev/video0"
#define DEFAULT_AUDIO_DEVICE "default"

typedef struct
{
  GMainLoop *loop;
  SourceLink *link;
  guint idle_seconds;
  guint idle_for;              /* seconds without a viewer */
  gboolean leaving;            /* the viewers' lock is held: none can attach */
  AudioWatch *watch;           /* with audio */
} Source;

static void
print_to_stderr (const gchar *text)
{
  fputs (text, stderr);
}

/* Once a second: a source without viewers for its idle time leaves,
 * holding the viewers' lock so that no viewer attaches meanwhile. */
static gboolean
on_idle_check (gpointer user_data)
{
  Source *source = user_data;

  if (!source_link_idle (source->link))
    {
      source->idle_for = 0;
      return G_SOURCE_CONTINUE;
    }
  if (++source->idle_for < source->idle_seconds)
    {
      source_link_resume (source->link);
      return G_SOURCE_CONTINUE;
    }
  source->leaving = TRUE;
  g_main_loop_quit (source->loop);
  return G_SOURCE_REMOVE;
}

static gboolean
on_stop_signal (gpointer user_data)
{
  Source *source = user_data;
  g_info ("Stopped by a signal");
  g_main_loop_quit (source->loop);
  return G_SOURCE_CONTINUE;
}

static gboolean
on_reload_signal (gpointer user_data)
{
  Source *source = user_data;
  if (source->watch != NULL)
    audio_watch_reload (source->watch);
  return G_SOURCE_CONTINUE;
}

static void
set_audio (const AudioSettings *settings, gpointer encoder)
{
  encoder_set_audio (encoder, settings);
}

static void
on_encoder_stop (gpointer user_data)
{
  Source *source = user_data;
  g_main_loop_quit (source->loop);
}

static void
capture_clear (Capture *capture)
{
  g_free (capture->video_device);
  g_free (capture->audio_device);
}

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (Capture, capture_clear)
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (SourceProfile, source_profile_clear)

/* A [source] string of STATIC_FILE, or FALLBACK when it is unset. */
static gchar *
get_string_or (GKeyFile *static_file, const gchar *key, const gchar *fallback)
{
  gchar *value = g_key_file_get_string (static_file, "source", key, NULL);
  return value != NULL ? value : g_strdup (fallback);
}

/* [source] capture: the test picture and tone unless it says devices;
 * any other value is refused, so that a typo does not stream a test
 * picture in place of the camera. */
static gboolean
read_capture (GKeyFile *static_file, Capture *capture, GError **error)
{
  g_autofree gchar *kind = get_string_or (static_file, "capture", "test");

  capture->devices = g_str_equal (kind, "devices");
  if (!capture->devices && !g_str_equal (kind, "test"))
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                   "[source] capture is '%s': expected test or devices", kind);
      return FALSE;
    }
  capture->video_device = get_string_or (static_file, "video-device", DEFAULT_VIDEO_DEVICE);
  capture->audio_device = get_string_or (static_file, "audio-device", DEFAULT_AUDIO_DEVICE);
  return TRUE;
}

static gboolean
read_settings (gchar **dir, guint *idle_seconds, guint *frame_count, Capture *capture,
               AudioSettings *settings, Conf **conf, GError **error)
{
  const gchar *audio_path = g_getenv ("STREAM_AUDIO_CONF");
  const gchar *static_path = g_getenv ("STREAM_STATIC_CONF");
  g_autoptr (GKeyFile) static_file = g_key_file_new ();
  g_autoptr (GError) idle_error = NULL;

  if (audio_path == NULL || static_path == NULL)
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_UNAVAILABLE,
                   "STREAM_AUDIO_CONF and STREAM_STATIC_CONF must name the configuration files");
      return FALSE;
    }
  if (!g_key_file_load_from_file (static_file, static_path, G_KEY_FILE_NONE, error)
      || (*dir = g_key_file_get_string (static_file, "session", "sources", error)) == NULL
      || !read_capture (static_file, capture, error)
      || (*conf = conf_new (audio_path, NULL, error)) == NULL
      || !audio_settings_read (*conf, settings, error))
    return FALSE;
  /* Its reloads are counted with the handlers' counts; without the store
   * only the counts are lost. */
  g_autoptr (GError) counters_error = NULL;
  g_autofree gchar *sessions_dir = g_key_file_get_string (static_file, "session", "sessions",
                                                          &counters_error);
  if (sessions_dir == NULL || !counters_open (sessions_dir, &counters_error))
    g_warning ("The source's reloads are not counted: %s", counters_error->message);
  gint idle = g_key_file_get_integer (static_file, "source", "idle", &idle_error);
  *idle_seconds = idle_error == NULL && idle > 0 ? (guint) idle : DEFAULT_IDLE_SECONDS;
  /* Unset or unreadable: the ring's default. */
  gint frames = g_key_file_get_integer (static_file, "source", "frames", NULL);
  *frame_count = frames > 0 ? (guint) frames : 0;
  return TRUE;
}

/* The console line of a started source, with what it captures. */
static void
log_started (const gchar *name, const SourceProfile *profile, const Capture *capture)
{
  if (!capture->devices)
    g_info ("Source %s started: test picture%s", name, profile->codec != NULL ? " and tone" : "");
  else if (profile->codec != NULL)
    g_info ("Source %s started: camera %s, ALSA input %s", name, capture->video_device,
            capture->audio_device);
  else
    g_info ("Source %s started: camera %s", name, capture->video_device);
}

/* The "ready" line goes to the handler that started the source; stdout
 * is then /dev/null, so that nothing else ever reaches that pipe. */
static FILE *
take_stdout (void)
{
  FILE *ready = fdopen (dup (STDOUT_FILENO), "w");
  FILE *null = freopen ("/dev/null", "w", stdout);

  (void) null;
  return ready;
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = NULL;
  g_autofree gchar *dir = NULL;
  g_auto (SourceProfile) profile = { 0 };
  g_auto (Capture) capture = { FALSE, NULL, NULL };
  AudioSettings settings;
  SourceLink link = { NULL, NULL, -1, 0, 0, 0, NULL };

  setlocale (LC_ALL, "");
  log_init ();
  g_set_print_handler (print_to_stderr);
  signal (SIGPIPE, SIG_IGN);
  FILE *ready = take_stdout ();
  if (argc != 2 || !source_profile_parse (&profile, argv[1]))
    {
      g_critical ("usage: %s WIDTHxHEIGHT-FPSNUM_FPSDEN-CODEC|none", argv[0]);
      return EXIT_FAILURE;
    }
  Source source = { NULL, &link, 0, 0, FALSE, NULL };
  if (!read_settings (&dir, &source.idle_seconds, &link.frame_count, &capture, &settings, &conf,
                      &error)
      || !source_link_own (&link, dir, argv[1], &error))
    {
      g_critical ("The source %s cannot start: %s", argv[1], error->message);
      return EXIT_FAILURE;
    }

  gst_init (NULL, NULL);
  g_autoptr (Encoder) encoder = encoder_new (&profile, &capture, &settings, &link, &error);
  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  source.loop = loop;
  g_unix_signal_add (SIGTERM, on_stop_signal, &source);
  g_unix_signal_add (SIGINT, on_stop_signal, &source);
  g_unix_signal_add (SIGHUP, on_reload_signal, &source);
  g_timeout_add_seconds (1, on_idle_check, &source);
  if (encoder == NULL || !encoder_start (encoder, ready, on_encoder_stop, &source, &error))
    {
      g_critical ("The source %s cannot start: %s", argv[1], error->message);
      source_link_remove (&link);
      source_link_clear (&link);
      return EXIT_FAILURE;
    }
  log_started (argv[1], &profile, &capture);
  if (profile.codec != NULL)
    {
      g_autofree gchar *who = g_strdup_printf ("Source %s", argv[1]);
      source.watch = audio_watch_new (conf, g_getenv ("STREAM_AUDIO_CONF"), set_audio, encoder,
                                      who);
    }
  g_main_loop_run (loop);
  g_clear_pointer (&source.watch, audio_watch_free);

  /* The files go first, so that the next viewer starts a new source. */
  if (!source.leaving)
    source_link_idle (&link);
  source_link_remove (&link);
  g_clear_pointer (&encoder, encoder_free);
  source_link_close (&link);
  source_link_clear (&link);
  g_info ("Source %s ended", argv[1]);
  return EXIT_SUCCESS;
}
