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
 *                        folder), [source] idle, frames, capture,
 *                        video-device and audio-device, [recording]
 *                        (whether this profile's source records, see
 *                        recorder.h); their defaults and bounds in
 *                        settings.c
 *   STREAM_AUDIO_CONF    the audio file
 * A source that records does not leave when idle: it records on until a
 * signal ends it, or a write that fails stops the recording. Started as
 * "--recording" (by the device's service manager), it is the recorded
 * profile's source, or, with the recording off, says so and leaves. */
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gst/gst.h>

#include <tarven-conf.h>
#include <tarven-log.h>

#include "audio-settings.h"
#include "counters.h"
#include "encoder.h"
#include "profile.h"
#include "recorder.h"
#include "reload.h"
#include "settings.h"
#include "source-link.h"

/* The source's own steps among GStreamer's, for GST_DEBUG. */
GST_DEBUG_CATEGORY_STATIC (source_debug);
#define GST_CAT_DEFAULT source_debug

/* In place of a profile's name: the source of the profile that
 * [recording] names, started with the device rather than by a viewer. */
#define RECORDING_ARGUMENT "--recording"

typedef struct
{
  GMainLoop *loop;
  SourceLink *link;
  guint idle_seconds;
  guint idle_for;              /* seconds without a viewer */
  gboolean leaving;            /* the viewers' lock is held: none can attach */
  Recorder *recorder;          /* while it records, it stays without viewers */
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

  if ((source->recorder != NULL && recorder_running (source->recorder))
      || !source_link_idle (source->link))
    {
      source->idle_for = 0;
      return G_SOURCE_CONTINUE;
    }
  GST_LOG ("No viewer for %u s", source->idle_for + 1);
  if (++source->idle_for < source->idle_seconds)
    {
      source_link_resume (source->link);
      return G_SOURCE_CONTINUE;
    }
  GST_DEBUG ("Leaving after %u s without a viewer", source->idle_for);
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

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (RecordingSettings, recording_settings_clear)

/* The static file's keys of a source, and the audio file, whose settings
 * apply from the start. */
static gboolean
read_settings (Settings *settings, AudioSettings *audio, RecordingSettings *recording,
               Conf **conf, GError **error)
{
  const gchar *audio_path = g_getenv (AUDIO_CONF_VARIABLE);

  if (!settings_read (settings, g_getenv (STATIC_CONF_VARIABLE), SETTINGS_SOURCE, error))
    return FALSE;
  if (audio_path == NULL)
    {
      g_set_error (error, SETTINGS_ERROR, SETTINGS_ERROR_OPEN,
                   AUDIO_CONF_VARIABLE " must name the audio file");
      return FALSE;
    }
  if (!recording_settings_read (settings, recording, error)
      || (*conf = conf_new (audio_path, NULL, error)) == NULL
      || !audio_settings_read (*conf, audio, error))
    return FALSE;
  /* Its reloads are counted with the handlers' counts; without the store
   * only the counts are lost. */
  g_autoptr (GError) counters_error = NULL;
  if (settings->sessions == NULL)
    g_warning ("The source's reloads are not counted: [session] sessions is not set");
  else if (!counters_open (settings->sessions, &counters_error))
    g_warning ("The source's reloads are not counted: %s", counters_error->message);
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

static int
usage (const gchar *program)
{
  g_critical ("usage: %s WIDTHxHEIGHT-FPSNUM_FPSDEN-CODEC|none|" RECORDING_ARGUMENT, program);
  return EXIT_FAILURE;
}

/* Makes the recorder of SETTINGS for ENCODER (NAME's), or NULL with a
 * console line: a recording that cannot start costs the recording, not
 * the stream. */
static Recorder *
start_recording (Source *source, Encoder *encoder, const RecordingSettings *settings,
                 gboolean audio, const gchar *name)
{
  g_autoptr (GError) error = NULL;
  Recorder *recorder = recorder_new (settings, audio, &error);

  if (recorder == NULL)
    {
      g_warning ("The source %s does not record: %s", name, error->message);
      counters_add (COUNTER_RECORDING_FAILURES, 1);
      return NULL;
    }
  encoder_record (encoder, recorder);
  source->recorder = recorder;
  return recorder;
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = NULL;
  g_auto (Settings) settings = { 0 };
  g_auto (SourceProfile) profile = { 0 };
  g_auto (RecordingSettings) recording = { 0 };
  g_autoptr (Recorder) recorder = NULL;
  AudioSettings audio;
  SourceLink link = { NULL, NULL, -1, 0, 0, 0, NULL };

  setlocale (LC_ALL, "");
  log_init ();
  g_set_print_handler (print_to_stderr);
  signal (SIGPIPE, SIG_IGN);
  FILE *ready = take_stdout ();
  if (argc != 2)
    return usage (argv[0]);
  const gchar *name = argv[1];
  Source source = { NULL, &link, 0, 0, FALSE, NULL, NULL };
  if (!read_settings (&settings, &audio, &recording, &conf, &error))
    {
      g_critical ("The source %s cannot start: %s", name, error->message);
      return EXIT_FAILURE;
    }
  /* Started at the device's start, it is the recorded profile's source. */
  if (g_str_equal (name, RECORDING_ARGUMENT))
    {
      if (!recording.enabled)
        {
          g_info ("Nothing to record: [recording] enabled is false");
          return EXIT_SUCCESS;
        }
      name = recording.profile;
    }
  if (!source_profile_parse (&profile, name))
    return usage (argv[0]);
  if (!source_link_own (&link, settings.sources, name, &error))
    {
      g_critical ("The source %s cannot start: %s", name, error->message);
      return EXIT_FAILURE;
    }

  source.idle_seconds = (guint) settings.idle;
  link.frame_count = (guint) settings.frames;
  /* Borrowed from the settings, which outlive the encoder. */
  Capture capture = { settings.capture == CAPTURE_DEVICES, settings.video_device,
                      settings.audio_device };

  gst_init (NULL, NULL);
  GST_DEBUG_CATEGORY_INIT (source_debug, "tarven-stream-source", 0, "a stream profile's source");
  GST_DEBUG ("Keeping %u frames, capturing %s", link.frame_count,
             capture.devices ? "from the devices" : "a test picture");
  g_autoptr (Encoder) encoder = encoder_new (&profile, &capture, &audio, &link, &error);
  g_autoptr (GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  source.loop = loop;
  g_unix_signal_add (SIGTERM, on_stop_signal, &source);
  g_unix_signal_add (SIGINT, on_stop_signal, &source);
  g_unix_signal_add (SIGHUP, on_reload_signal, &source);
  g_timeout_add_seconds (1, on_idle_check, &source);
  if (encoder != NULL && recording.enabled && g_str_equal (recording.profile, name))
    recorder = start_recording (&source, encoder, &recording, profile.codec != NULL, name);
  if (encoder == NULL || !encoder_start (encoder, ready, on_encoder_stop, &source, &error))
    {
      g_critical ("The source %s cannot start: %s", name, error->message);
      source_link_remove (&link);
      source_link_clear (&link);
      return EXIT_FAILURE;
    }
  log_started (name, &profile, &capture);
  if (profile.codec != NULL)
    {
      g_autofree gchar *who = g_strdup_printf ("Source %s", name);
      source.watch = audio_watch_new (conf, g_getenv (AUDIO_CONF_VARIABLE), set_audio, encoder,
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
  source.recorder = NULL;
  g_clear_pointer (&recorder, recorder_free);
  source_link_clear (&link);
  g_info ("Source %s ended", name);
  return EXIT_SUCCESS;
}
