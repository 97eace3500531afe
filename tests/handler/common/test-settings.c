/* The static file's table: the shipped file as each program reads it,
 * each program reading only its own keys, defaults, bounds and choices
 * refused with the key named, and the keys read past a refused one. */
#include <string.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "settings.h"

static gchar *work_dir;

/* The shipped file with the line of KEY replaced by KEY=VALUE, or left
 * out for a NULL VALUE; NULL KEY: as shipped. */
static gchar *
shipped_with (const gchar *key, const gchar *value)
{
  g_autofree gchar *text = NULL;
  g_autoptr (GError) error = NULL;

  g_file_get_contents (SHIPPED_STATIC_CONF, &text, NULL, &error);
  g_assert_no_error (error);
  if (key == NULL)
    return g_steal_pointer (&text);
  g_autofree gchar *pattern = g_strdup_printf ("^%s=.*\n", key);
  g_autofree gchar *line = value != NULL ? g_strdup_printf ("%s=%s\n", key, value) : g_strdup ("");
  g_autoptr (GRegex) regex = g_regex_new (pattern, G_REGEX_MULTILINE, 0, &error);
  g_assert_no_error (error);
  g_autofree gchar *edited = g_regex_replace_literal (regex, text, -1, 0, line, 0, &error);
  g_assert_no_error (error);
  g_assert_cmpstr (edited, !=, text);
  return g_steal_pointer (&edited);
}

static gchar *
write_file (const gchar *text)
{
  gchar *path = g_build_filename (work_dir, "static.conf", NULL);
  g_autoptr (GError) error = NULL;

  g_file_set_contents (path, text, -1, &error);
  g_assert_no_error (error);
  return path;
}

static void
test_shipped (void)
{
  g_autofree gchar *text = shipped_with (NULL, NULL);
  g_autofree gchar *path = write_file (text);
  g_auto (Settings) viewer = { 0 };
  g_auto (Settings) source = { 0 };
  g_auto (Settings) follower = { 0 };
  g_autoptr (GError) error = NULL;

  g_assert_true (settings_read (&viewer, path, SETTINGS_VIEWER, &error));
  g_assert_no_error (error);
  g_assert_cmpint (viewer.max_streams, ==, 16);
  g_assert_cmpint (viewer.max_fps, ==, 30);
  g_assert_cmpint (viewer.start_timeout, ==, 5);
  g_assert_cmpstr (viewer.program, ==, "/usr/lib/tarven-stream/tarven-stream-source");
  g_assert_cmpuint (g_strv_length (viewer.qualities), ==, 3);
  g_assert_cmpstr (viewer.qualities[2], ==, "320x240@15");
  /* What only a source reads stays unread. */
  g_assert_null (viewer.video_device);

  g_assert_true (settings_read (&source, path, SETTINGS_SOURCE, &error));
  g_assert_cmpint (source.frames, ==, 3000);
  g_assert_cmpint (source.capture, ==, CAPTURE_TEST);
  g_assert_cmpstr (source.audio_device, ==, "default");
  g_assert_cmpint (source.max_streams, ==, 0);
  g_assert_false (source.recording);
  /* Past 32 bits, as a byte limit may well be. */
  g_assert_cmpuint (source.max_bytes, ==, G_GUINT64_CONSTANT (4294967296));

  g_assert_true (settings_read (&follower, path, SETTINGS_FOLLOWER, &error));
  g_assert_cmpstr (follower.sessions, ==, "/var/lib/tarven-stream/sessions");
  g_assert_null (follower.sources);
}

/* A source's file may hold its own keys only; the defaults fill the rest. */
static void
test_defaults (void)
{
  g_autofree gchar *path = write_file ("[session]\nsources=/run/sources\n[source]\nidle=2\n");
  g_auto (Settings) source = { 0 };
  g_auto (Settings) viewer = { 0 };
  g_autoptr (GError) error = NULL;

  g_assert_true (settings_read (&source, path, SETTINGS_SOURCE, &error));
  g_assert_cmpint (source.idle, ==, 2);
  g_assert_cmpint (source.frames, ==, 3000);
  g_assert_cmpstr (source.video_device, ==, "/dev/video0");
  /* Not needed by a source: unset, not an error. */
  g_assert_null (source.sessions);

  g_assert_false (settings_read (&viewer, path, SETTINGS_VIEWER, &error));
  g_assert_error (error, SETTINGS_ERROR, SETTINGS_ERROR_VALUE);
  g_assert_cmpstr (error->message, ==, "Key file does not have group “device”");
  g_assert_cmpstr (viewer.sources, ==, "/run/sources");
}

/* One key changed in the shipped file: what each program says of it. */
static void
test_refused (void)
{
  static const struct
  {
    const gchar *key, *value;  /* NULL value: the key left out */
    SettingsReader reader;
    const gchar *message;      /* NULL: read */
  } cases[] = {
    { "max-streams", "0", SETTINGS_VIEWER,
      "[device] max-streams is '0': expected a whole number from 1 to 2147483647" },
    { "width", "640px", SETTINGS_VIEWER,
      "[video] width is '640px': expected a whole number from 1 to 2147483647" },
    { "max-fps", "99999999999", SETTINGS_VIEWER,
      "[video] max-fps is '99999999999': expected a whole number from 1 to 2147483647" },
    { "width", NULL, SETTINGS_VIEWER, "Key file does not have key “width” in group “video”" },
    { "width", "640px", SETTINGS_SOURCE, NULL },
    { "capture", "webcam", SETTINGS_SOURCE,
      "[source] capture is 'webcam': expected test or devices" },
    { "capture", "webcam", SETTINGS_VIEWER, NULL },
    { "idle", "0", SETTINGS_SOURCE,
      "[source] idle is '0': expected a whole number from 1 to 86400" },
    { "idle", NULL, SETTINGS_SOURCE, NULL },
    { "frames", "10", SETTINGS_SOURCE,
      "[source] frames is '10': expected a whole number from 100 to 1000000" },
    { "start-timeout", "-1", SETTINGS_VIEWER,
      "[source] start-timeout is '-1': expected a whole number from 1 to 3600" },
    { "sessions", NULL, SETTINGS_FOLLOWER,
      "Key file does not have key “sessions” in group “session”" },
    { "sessions", NULL, SETTINGS_SOURCE, NULL },
    { "program", NULL, SETTINGS_VIEWER, "Key file does not have key “program” in group “source”" },
    { "qualities", NULL, SETTINGS_VIEWER, NULL },
    { "enabled", "yes", SETTINGS_SOURCE,
      "[recording] enabled is 'yes': expected false or true" },
    { "max-bytes", "0", SETTINGS_SOURCE,
      "[recording] max-bytes is '0': expected a whole number from 1 to 18446744073709551615" },
    { "max-bytes", NULL, SETTINGS_SOURCE, NULL },
  };

  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      g_autofree gchar *text = shipped_with (cases[i].key, cases[i].value);
      g_autofree gchar *path = write_file (text);
      g_auto (Settings) settings = { 0 };
      g_autoptr (GError) error = NULL;

      g_test_message ("%s=%s", cases[i].key, cases[i].value);
      gboolean read = settings_read (&settings, path, cases[i].reader, &error);
      if (cases[i].message == NULL)
        {
          g_assert_no_error (error);
          g_assert_true (read);
          continue;
        }
      g_assert_false (read);
      g_assert_error (error, SETTINGS_ERROR, SETTINGS_ERROR_VALUE);
      g_assert_cmpstr (error->message, ==, cases[i].message);
    }
}

/* The first refusal is the one told; the keys after it are read, so that
 * a viewer with a broken [video] still finds its counter store. */
static void
test_read_past_refusal (void)
{
  g_autofree gchar *path = write_file ("[device]\nmax-streams=none\nmax-sources=zero\n"
                                       "[session]\nsessions=/run/sessions\n");
  g_auto (Settings) settings = { 0 };
  g_autoptr (GError) error = NULL;

  g_assert_false (settings_read (&settings, path, SETTINGS_VIEWER, &error));
  g_assert_true (g_str_has_prefix (error->message, "[device] max-streams is 'none'"));
  g_assert_cmpstr (settings.sessions, ==, "/run/sessions");
}

static void
test_unreadable (void)
{
  g_autofree gchar *missing = g_build_filename (work_dir, "none.conf", NULL);
  g_autofree gchar *broken = write_file ("[device\nmax-streams=1\n");
  /* NULL: the variable naming the file was not set. */
  const gchar *const paths[] = { missing, broken, NULL };

  for (gsize i = 0; i < G_N_ELEMENTS (paths); i++)
    {
      g_auto (Settings) settings = { 0 };
      g_autoptr (GError) error = NULL;

      g_assert_false (settings_read (&settings, paths[i], SETTINGS_VIEWER, &error));
      g_assert_error (error, SETTINGS_ERROR, SETTINGS_ERROR_OPEN);
      if (paths[i] == NULL)
        g_assert_cmpstr (error->message, ==, "STREAM_STATIC_CONF must name the static file");
      else
        g_assert_true (g_str_has_prefix (error->message, "Failed to open the configuration "));
    }
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;

  g_test_init (&argc, &argv, NULL);
  work_dir = g_dir_make_tmp ("test-settings-XXXXXX", &error);
  g_assert_no_error (error);
  g_test_add_func ("/settings/shipped", test_shipped);
  g_test_add_func ("/settings/defaults", test_defaults);
  g_test_add_func ("/settings/refused", test_refused);
  g_test_add_func ("/settings/read-past-refusal", test_read_past_refusal);
  g_test_add_func ("/settings/unreadable", test_unreadable);
  int status = g_test_run ();
  g_autofree gchar *conf = g_build_filename (work_dir, "static.conf", NULL);
  g_unlink (conf);
  g_rmdir (work_dir);
  g_free (work_dir);
  return status;
}
