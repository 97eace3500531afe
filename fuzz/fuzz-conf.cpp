/* Key-file contents through conf_new, every read, and conf_audio_update.
 *
 * GLib's own key-file parser is the reference: whatever it makes of the
 * input, every read through the library must give the same value or the
 * same error, and a reload from contents it refuses must leave the
 * previous configuration in force and emit one critical record. */
#include "tarven-conf.h"

#include <cstdint>

#include "fuzz-check.h"

namespace {

const char GOOD[] = "[audio]\nvolume=42\nenabled=true\ncodec=aac\n";

/* At most this many keys are compared per input: large inputs would
 * otherwise spend the time budget on repeats of the same reads. */
const guint MAX_KEYS = 64;

guint criticals;
std::string last_critical;

GLogWriterOutput
count_criticals (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                 gpointer)
{
  if (level & G_LOG_LEVEL_CRITICAL)
    {
      criticals++;
      for (gsize i = 0; i < n_fields; i++)
        if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
          last_critical = static_cast<const char *> (fields[i].value);
    }
  return G_LOG_WRITER_HANDLED;
}

bool
same_error (const GError *a, const GError *b)
{
  if (a == NULL || b == NULL)
    return a == b;
  return a->domain == b->domain && a->code == b->code;
}

/* One key read every way the library offers, against GLib's reader. */
void
compare_key (Conf *conf, GKeyFile *reference, const gchar *group,
             const gchar *key, bool audio, bool statik)
{
  g_autoptr (GError) flag_error = NULL;
  gboolean want_flag = g_key_file_get_boolean (reference, group, key, &flag_error);
  g_autoptr (GError) number_error = NULL;
  gint want_number = g_key_file_get_integer (reference, group, key, &number_error);
  for (bool from_audio : { true, false })
    {
      if (!(from_audio ? audio : statik))
        continue;
      g_autoptr (GError) error = NULL;
      gboolean flag = 7;
      gboolean ok = from_audio ? conf_audio_read_boolean (conf, group, key, &flag, &error)
                               : conf_static_read_boolean (conf, group, key, &flag, &error);
      FUZZ_CHECK (ok == (flag_error == NULL) && same_error (error, flag_error));
      FUZZ_CHECK (flag == (ok ? want_flag : 7));

      g_clear_error (&error);
      gint number = 7;
      ok = from_audio ? conf_audio_read_int (conf, group, key, &number, &error)
                      : conf_static_read_int (conf, group, key, &number, &error);
      FUZZ_CHECK (ok == (number_error == NULL) && same_error (error, number_error));
      FUZZ_CHECK (number == (ok ? want_number : 7));
    }

  if (audio)
    {
      g_autoptr (GError) want_error = NULL;
      g_autofree gchar *want_text = g_key_file_get_string (reference, group, key, &want_error);
      g_autoptr (GError) error = NULL;
      g_autofree gchar *text = conf_audio_read_string (conf, group, key, &error);
      FUZZ_CHECK (g_strcmp0 (text, want_text) == 0 && same_error (error, want_error));
    }
}

/* Every key of the reference (up to MAX_KEYS), plus a key and a group
 * that are not there. */
void
compare_all (Conf *conf, GKeyFile *reference, bool audio, bool statik)
{
  guint compared = 0;
  g_auto (GStrv) groups = g_key_file_get_groups (reference, NULL);
  for (gchar **group = groups; *group != NULL && compared < MAX_KEYS; group++)
    {
      g_auto (GStrv) keys = g_key_file_get_keys (reference, *group, NULL, NULL);
      for (gchar **key = keys; key != NULL && *key != NULL && compared < MAX_KEYS; key++, compared++)
        compare_key (conf, reference, *group, *key, audio, statik);
      compare_key (conf, reference, *group, "no such key", audio, statik);
    }
  compare_key (conf, reference, "no such group", "volume", audio, statik);
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  g_log_set_writer_func (count_criticals, NULL, NULL);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static const MemoryFile fuzzed ("fuzzed.conf");
  static const MemoryFile reloaded ("reloaded.conf");

  g_autoptr (GKeyFile) reference = g_key_file_new ();
  bool loads = g_key_file_load_from_data (reference, reinterpret_cast<const gchar *> (data),
                                          size, G_KEY_FILE_NONE, NULL);
  criticals = 0;

  /* The input as both files of a new configuration. */
  fuzzed.set (data, size);
  {
    g_autoptr (GError) error = NULL;
    g_autoptr (Conf) conf = conf_new (fuzzed.path.c_str (), fuzzed.path.c_str (), &error);
    FUZZ_CHECK ((conf != NULL) == loads && (error == NULL) == loads);
    if (conf != NULL)
      compare_all (conf, reference, true, true);
  }

  /* The input as a reload after a good load. */
  reloaded.set (GOOD, sizeof GOOD - 1);
  g_autoptr (Conf) conf = conf_new (reloaded.path.c_str (), NULL, NULL);
  FUZZ_CHECK (conf != NULL);
  reloaded.set (data, size);
  conf_audio_update (conf);
  if (loads)
    {
      FUZZ_CHECK (criticals == 0);
      compare_all (conf, reference, true, false);
    }
  else
    {
      FUZZ_CHECK (criticals == 1);
      FUZZ_CHECK (g_str_has_prefix (last_critical.c_str (),
                                    ("Failed to read '" + reloaded.path + "': ").c_str ()));
      g_autoptr (GKeyFile) good = g_key_file_new ();
      FUZZ_CHECK (g_key_file_load_from_data (good, GOOD, sizeof GOOD - 1, G_KEY_FILE_NONE, NULL));
      compare_all (conf, good, true, false);
    }
  return 0;
}
