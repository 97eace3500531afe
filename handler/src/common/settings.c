/* The static file's keys, one row each, as lighttpd declares its own: the
 * programs never name a group or key anywhere else. */
#include "settings.h"

#include <stddef.h>
#include <string.h>

typedef enum
{
  KIND_INT,                    /* gint, from min to max */
  KIND_COUNT,                  /* guint64, from 1 up */
  KIND_BOOLEAN,                /* gboolean, true or false */
  KIND_STRING,                 /* gchar * */
  KIND_LIST,                   /* gchar **, ';'-separated */
  KIND_CHOICE,                 /* gint, the index of the value among choices */
} Kind;

typedef struct
{
  const gchar *group, *key;
  Kind kind;
  gsize offset;                /* of the field in Settings */
  SettingsReader read_by;
  SettingsReader needed_by;    /* those for whom a key without default must be set */
  const gchar *fallback;       /* the default, as the file would spell it; NULL: none */
  gint min, max;               /* KIND_INT */
  const gchar *const *choices; /* KIND_CHOICE, NULL-terminated */
} Row;

#define VIEWER SETTINGS_VIEWER
#define SOURCE SETTINGS_SOURCE
#define FOLLOWER SETTINGS_FOLLOWER
#define AT(field) offsetof (Settings, field)
#define POSITIVE(group, key, field, by, fallback) \
  { group, key, KIND_INT, AT (field), by, by, fallback, 1, G_MAXINT, NULL }
#define TEXT(group, key, field, by, needed_by, fallback) \
  { group, key, KIND_STRING, AT (field), by, needed_by, fallback, 0, 0, NULL }

static const gchar *const capture_choices[] = { "test", "devices", NULL };

static const Row rows[] = {
  POSITIVE ("device", "max-streams", max_streams, VIEWER, NULL),
  POSITIVE ("device", "max-sources", max_sources, VIEWER, NULL),
  POSITIVE ("video", "width", width, VIEWER, NULL),
  POSITIVE ("video", "height", height, VIEWER, NULL),
  POSITIVE ("video", "fps", fps, VIEWER, NULL),
  POSITIVE ("video", "max-width", max_width, VIEWER, NULL),
  POSITIVE ("video", "max-height", max_height, VIEWER, NULL),
  POSITIVE ("video", "max-fps", max_fps, VIEWER, NULL),
  { "page", "qualities", KIND_LIST, AT (qualities), VIEWER, 0, NULL, 0, 0, NULL },
  POSITIVE ("session", "duration", duration, VIEWER, NULL),
  POSITIVE ("session", "max-duration", max_duration, VIEWER, NULL),
  TEXT ("session", "recordings", recordings, VIEWER | SOURCE, VIEWER, NULL),
  /* A source without it only goes uncounted. */
  TEXT ("session", "sessions", sessions, VIEWER | SOURCE | FOLLOWER, VIEWER | FOLLOWER, NULL),
  TEXT ("session", "sources", sources, VIEWER | SOURCE, VIEWER | SOURCE, NULL),
  TEXT ("source", "program", program, VIEWER, VIEWER, NULL),
  { "source", "idle", KIND_INT, AT (idle), SOURCE, SOURCE, "10", 1, 24 * 3600, NULL },
  /* At least a key frame interval's (2 s) of frames, for viewers behind;
   * 3000 is about 70 s of 25 fps video with Opus audio (17 frames a second). */
  { "source", "frames", KIND_INT, AT (frames), SOURCE, SOURCE, "3000", 100, 1000000, NULL },
  { "source", "start-timeout", KIND_INT, AT (start_timeout), VIEWER, VIEWER, "5", 1, 3600, NULL },
  /* Any other value is refused, so that a typo does not stream a test
   * picture in place of the camera. */
  { "source", "capture", KIND_CHOICE, AT (capture), SOURCE, SOURCE, "test", 0, 0,
    capture_choices },
  TEXT ("source", "video-device", video_device, SOURCE, SOURCE, "/dev/video0"),
  TEXT ("source", "audio-device", audio_device, SOURCE, SOURCE, "default"),
  /* The keys after enabled are needed only to record (see recorder.h). */
  { "recording", "enabled", KIND_BOOLEAN, AT (recording), SOURCE, SOURCE, "false", 0, 0, NULL },
  TEXT ("recording", "profile", recording_profile, SOURCE, 0, NULL),
  { "recording", "segment", KIND_INT, AT (segment), SOURCE, 0, NULL, 1, G_MAXINT, NULL },
  { "recording", "max-bytes", KIND_COUNT, AT (max_bytes), SOURCE, 0, NULL, 0, 0, NULL },
  { "recording", "max-age", KIND_COUNT, AT (max_age), SOURCE, 0, NULL, 0, 0, NULL },
};

static const gchar *const boolean_choices[] = { "false", "true", NULL };

G_DEFINE_QUARK (stream-settings-error-quark, settings_error)

static gboolean
refuse (const Row *row, const gchar *text, const gchar *expected, GError **error)
{
  g_set_error (error, SETTINGS_ERROR, SETTINGS_ERROR_VALUE, "[%s] %s is '%s': expected %s",
               row->group, row->key, text, expected);
  return FALSE;
}

static gboolean
parse_int (const Row *row, const gchar *text, gint *field, GError **error)
{
  gint64 value;

  if (!g_ascii_string_to_signed (text, 10, row->min, row->max, &value, NULL))
    {
      g_autofree gchar *expected = g_strdup_printf ("a whole number from %d to %d", row->min,
                                                    row->max);
      return refuse (row, text, expected, error);
    }
  *field = (gint) value;
  return TRUE;
}

static gboolean
parse_count (const Row *row, const gchar *text, guint64 *field, GError **error)
{
  if (g_ascii_string_to_unsigned (text, 10, 1, G_MAXUINT64, field, NULL))
    return TRUE;
  g_autofree gchar *expected = g_strdup_printf ("a whole number from 1 to %" G_GUINT64_FORMAT,
                                                G_MAXUINT64);
  return refuse (row, text, expected, error);
}

static gboolean
parse_choice (const Row *row, const gchar *const *choices, const gchar *text, gint *field,
              GError **error)
{
  for (gint i = 0; choices[i] != NULL; i++)
    if (g_str_equal (text, choices[i]))
      {
        *field = i;
        return TRUE;
      }
  g_autofree gchar *head = g_strjoinv (", ", (gchar **) choices);
  /* "a, b or c": the last comma in words. */
  gchar *last = g_strrstr (head, ", ");
  g_autofree gchar *expected = last == NULL ? g_strdup (head)
                               : g_strdup_printf ("%.*s or %s", (int) (last - head), head,
                                                  last + 2);
  return refuse (row, text, expected, error);
}

/* Puts TEXT, the file's value or the row's default, into its field. */
static gboolean
parse (const Row *row, const gchar *text, Settings *settings, GError **error)
{
  gpointer field = (gchar *) settings + row->offset;

  switch (row->kind)
    {
    case KIND_INT:
      return parse_int (row, text, field, error);
    case KIND_COUNT:
      return parse_count (row, text, field, error);
    case KIND_BOOLEAN:
      return parse_choice (row, boolean_choices, text, field, error);
    case KIND_CHOICE:
      return parse_choice (row, row->choices, text, field, error);
    case KIND_STRING:
      *(gchar **) field = g_strdup (text);
      return TRUE;
    case KIND_LIST:
      *(gchar ***) field = g_strsplit (text, ";", -1);
      return TRUE;
    }
  g_return_val_if_reached (FALSE);
}

/* One row: its value, its default when unset, or an error when READER
 * needs it; an unset key nobody needs leaves its field zero. */
static gboolean
read_row (const Row *row, GKeyFile *file, SettingsReader reader, Settings *settings,
          GError **error)
{
  g_autoptr (GError) missing = NULL;
  g_autofree gchar *value = g_key_file_get_string (file, row->group, row->key, &missing);

  if (value != NULL)
    {
      /* A list's last ';' ends it, as GLib's lists allow. */
      if (row->kind == KIND_LIST && g_str_has_suffix (value, ";"))
        value[strlen (value) - 1] = '\0';
      return parse (row, value, settings, error);
    }
  gboolean unset = g_error_matches (missing, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND)
                   || g_error_matches (missing, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
  if (unset && row->fallback != NULL)
    return parse (row, row->fallback, settings, error);
  if (unset && (row->needed_by & reader) == 0)
    return TRUE;
  /* GLib's words: no group "video", no key "width" in it, or a value
   * that is not UTF-8. */
  g_set_error_literal (error, SETTINGS_ERROR, SETTINGS_ERROR_VALUE, missing->message);
  return FALSE;
}

gboolean
settings_read (Settings *settings, const gchar *path, SettingsReader reader, GError **error)
{
  g_autoptr (GKeyFile) file = g_key_file_new ();
  g_autoptr (GError) load_error = NULL;
  GError *first = NULL;

  if (path == NULL)
    {
      g_set_error (error, SETTINGS_ERROR, SETTINGS_ERROR_OPEN,
                   STATIC_CONF_VARIABLE " must name the static file");
      return FALSE;
    }
  if (!g_key_file_load_from_file (file, path, G_KEY_FILE_NONE, &load_error))
    {
      g_set_error (error, SETTINGS_ERROR, SETTINGS_ERROR_OPEN,
                   "Failed to open the configuration %s: %s", path, load_error->message);
      return FALSE;
    }
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++)
    {
      GError *row_error = NULL;

      if ((rows[i].read_by & reader) != 0
          && !read_row (&rows[i], file, reader, settings, &row_error))
        {
          if (first == NULL)
            first = row_error;
          else
            g_error_free (row_error);
        }
    }
  if (first == NULL)
    return TRUE;
  g_propagate_error (error, first);
  return FALSE;
}

void
settings_clear (Settings *settings)
{
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++)
    {
      gpointer field = (gchar *) settings + rows[i].offset;

      if (rows[i].kind == KIND_STRING)
        g_clear_pointer ((gchar **) field, g_free);
      else if (rows[i].kind == KIND_LIST)
        g_clear_pointer ((gchar ***) field, g_strfreev);
    }
}
