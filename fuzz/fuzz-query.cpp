/* Query strings through the stand-in URL option parser, with a handler's
 * table registered by options_register_parser, and the parsed table back
 * through the getters: each parsed option reads as its own type through
 * its getter and through no other, and a refused query says why. */
#include "tarven-options.h"

#include <url-option-parser.h>

#include <string>

#include "fuzz-check.h"

namespace {

const OptionsParser PARSERS[] = {
  { "resolution", "resolution", &url_option_type_unsigned_pair },
  { "fps", "fps", &url_option_type_fraction },
  { "audio", "audio", &url_option_type_boolean },
  { "mode", "mode", &url_option_type_string },
  { "id", "id", &url_option_type_uint },
  { "gain", "gain", &url_option_type_int },
  { NULL, NULL, NULL },
};

UrlOptionParser *parser;

/* Which getters accept the option: one bit per type, in PARSERS' order. */
guint
readable_as (GHashTable *options, const char *key)
{
  guint first, second, unsigned_number;
  gint numerator, denominator, number;
  gboolean flag;
  g_autofree gchar *text = NULL;
  guint bits = 0;
  if (options_get_unsigned_pair (options, key, &first, &second))
    bits |= 1 << 0;
  if (options_get_fraction (options, key, &numerator, &denominator))
    {
      bits |= 1 << 1;
      FUZZ_CHECK (denominator > 0);
    }
  if (options_get_boolean (options, key, &flag))
    bits |= 1 << 2;
  if (options_get_string (options, key, &text))
    bits |= 1 << 3;
  if (options_get_uint (options, key, &unsigned_number))
    bits |= 1 << 4;
  if (options_get_int (options, key, &number))
    bits |= 1 << 5;
  return bits;
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  parser = url_option_parser_new ();
  FUZZ_CHECK (options_register_parser (parser, PARSERS, NULL));
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  /* A query is a C string: it ends at the first NUL. */
  std::string query (reinterpret_cast<const char *> (data), size);
  g_autoptr (GError) error = NULL;
  g_autoptr (GHashTable) options = url_option_parser_parse (parser, query.c_str (), &error);
  if (options == NULL)
    {
      FUZZ_CHECK (error != NULL && error->domain == URL_OPTION_PARSER_ERROR);
      return 0;
    }
  FUZZ_CHECK (error == NULL);

  guint seen = 0;
  for (guint i = 0; PARSERS[i].second != NULL; i++)
    {
      const char *key = static_cast<const char *> (PARSERS[i].first);
      bool present = g_hash_table_contains (options, key);
      guint bits = readable_as (options, key);
      FUZZ_CHECK (bits == (present ? 1u << i : 0u));
      seen += present;

      gint mode = 77;
      gint status = options_get_enum_with_default (options, key, &mode, 9, "live", 1, "replay", 2, NULL);
      FUZZ_CHECK (status == (!present ? OPTIONS_ENUM_MISSING
                             : i == 3 ? (mode == 1 || mode == 2 ? OPTIONS_ENUM_FOUND : OPTIONS_ENUM_NO_MATCH)
                                      : OPTIONS_ENUM_WRONG_TYPE));
      FUZZ_CHECK (mode == (!present ? 9 : status == OPTIONS_ENUM_FOUND ? mode : 77));
    }
  /* Unknown names are skipped, never added. */
  FUZZ_CHECK (seen == g_hash_table_size (options));
  return 0;
}
