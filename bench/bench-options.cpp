/* Typed option reads against hand lookups with the same type check. */
#include "bench.h"

#include <benchmark/benchmark.h>

#include <tarven-options.h>
#include <url-option-parser.h>

#include <cstring>

// Measures typed reads from one option table against hand-written lookups. The table is built once
// by setup, and the library and hand sides then read the same entries. The integer, string and
// enum twins share hand_lookup for the type check, while the fraction twin does its own. Small
// wrappers fix the key and the output variable of each case, and the static initialisers at the
// end register them in pairs.
static GHashTable *options;

static void
free_value (gpointer value)
{
  // Unsetting first releases what the value holds, such as its copy of a string; freeing the
  // struct alone would leak it.
  g_value_unset (static_cast<GValue *> (value));
  g_free (value);
}

static GValue *
new_value (GType type)
{
  // g_value_init needs zero-filled memory, hence g_new0.
  GValue *value = g_new0 (GValue, 1);
  g_value_init (value, type);
  return value;
}

/* A table as the option parser hands it over: string keys, owned values. */
static void
setup (BenchSide)
{
  // The table does not depend on the side, so later calls keep the one already built.
  if (options != NULL)
    return;
  // The table frees its keys and values itself, so each key must be a heap copy and each value
  // must come from new_value.
  options = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, free_value);
  GValue *value = new_value (G_TYPE_INT);
  g_value_set_int (value, 7);
  g_hash_table_insert (options, g_strdup ("id"), value);
  value = new_value (G_TYPE_STRING);
  g_value_set_string (value, "mode03");
  g_hash_table_insert (options, g_strdup ("mode"), value);
  value = new_value (G_TYPE_STRING);
  g_value_set_string (value, "mode31");
  g_hash_table_insert (options, g_strdup ("long-mode"), value);
  value = new_value (g_fraction_get_type ());
  g_value_set_fraction (value, 30, 1);
  g_hash_table_insert (options, g_strdup ("fps"), value);
  value = new_value (G_TYPE_BOOLEAN);
  g_value_set_boolean (value, TRUE);
  g_hash_table_insert (options, g_strdup ("audio"), value);
}

static const GValue *
hand_lookup (GHashTable *table, gconstpointer key, GType type)
{
  const GValue *value = static_cast<const GValue *> (g_hash_table_lookup (table, key));
  // The exact comparison comes first and settles the usual case; the slower check runs only when
  // the types differ, to accept derived types. Asking for "id" as G_TYPE_INT passes at once, while
  // asking for it as G_TYPE_STRING gives NULL, the same result as a missing key.
  if (value == NULL
      || (G_VALUE_TYPE (value) != type && !g_type_check_value_holds (value, type)))
    return NULL;
  // The table still owns this value, so callers must copy out what they want to keep.
  return value;
}

BENCH_TWIN static gboolean
hand_get_int (GHashTable *table, gconstpointer key, gint *val)
{
  const GValue *value = hand_lookup (table, key, G_TYPE_INT);
  if (value == NULL)
    return FALSE;
  *val = g_value_get_int (value);
  return TRUE;
}

// Hands the caller its own copy to free. A string value that holds NULL still returns TRUE, with
// *val set to NULL.
BENCH_TWIN static gboolean
hand_get_string (GHashTable *table, gconstpointer key, gchar **val)
{
  const GValue *value = hand_lookup (table, key, G_TYPE_STRING);
  if (value == NULL)
    return FALSE;
  *val = g_value_dup_string (value);
  return TRUE;
}

BENCH_TWIN static gboolean
hand_get_fraction (GHashTable *table, gconstpointer key, gint *numerator,
                   gint *denominator)
{
  const GValue *value = static_cast<const GValue *> (g_hash_table_lookup (table, key));
  // Accepts the exact type only, without the derived-type fallback of hand_lookup.
  if (value == NULL || G_VALUE_TYPE (value) != _g_fraction_type)
    return FALSE;
  g_value_get_fraction (value, numerator, denominator);
  return TRUE;
}

struct EnumName
{
  const gchar *name;
  gint value;
};

// Searches the names in order and stops at the first match. When the key is missing, has another
// type or matches no name, it returns FALSE and leaves *val unchanged.
BENCH_TWIN static gboolean
hand_get_enum (GHashTable *table, gconstpointer key, gint *val,
               const EnumName *names, gsize n_names)
{
  const GValue *value = hand_lookup (table, key, G_TYPE_STRING);
  if (value == NULL)
    return FALSE;
  const gchar *text = g_value_get_string (value);
  // A string value may hold NULL, which strcmp does not accept.
  if (text == NULL)
    return FALSE;
  for (gsize i = 0; i < n_names; i++)
    if (strcmp (text, names[i].name) == 0)
      {
        *val = names[i].value;
        return TRUE;
      }
  return FALSE;
}

// The lists take a macro X so that one list serves both sides: AS_ARGS turns the first item into
// "mode00", 0, for the library's argument list and AS_ENTRY turns it into { "mode00", 0 }, for the
// arrays. Both sides thus compare the same names in the same order.
#define ENUM4(X) X ("mode00", 0) X ("mode01", 1) X ("mode02", 2) X ("mode03", 3)
#define ENUM32(X) \
  X ("mode00", 0) \
  X ("mode01", 1) \
  X ("mode02", 2) \
  X ("mode03", 3) \
  X ("mode04", 4) \
  X ("mode05", 5) \
  X ("mode06", 6) \
  X ("mode07", 7) \
  X ("mode08", 8) \
  X ("mode09", 9) \
  X ("mode10", 10) \
  X ("mode11", 11) \
  X ("mode12", 12) \
  X ("mode13", 13) \
  X ("mode14", 14) \
  X ("mode15", 15) \
  X ("mode16", 16) \
  X ("mode17", 17) \
  X ("mode18", 18) \
  X ("mode19", 19) \
  X ("mode20", 20) \
  X ("mode21", 21) \
  X ("mode22", 22) \
  X ("mode23", 23) \
  X ("mode24", 24) \
  X ("mode25", 25) \
  X ("mode26", 26) \
  X ("mode27", 27) \
  X ("mode28", 28) \
  X ("mode29", 29) \
  X ("mode30", 30) \
  X ("mode31", 31)
// The trailing comma lets the terminating NULL follow the expanded list directly.
#define AS_ARGS(name, value) name, value,
#define AS_ENTRY(name, value) { name, value },

static const EnumName names4[] = { ENUM4 (AS_ENTRY) };
static const EnumName names32[] = { ENUM32 (AS_ENTRY) };

static void
lib_int ()
{
  gint val = 0;
  benchmark::DoNotOptimize (options_get_int (options, "id", &val));
  benchmark::DoNotOptimize (val);
}

static void
hand_int ()
{
  gint val = 0;
  benchmark::DoNotOptimize (hand_get_int (options, "id", &val));
  benchmark::DoNotOptimize (val);
}

static void
lib_string ()
{
  gchar *val = NULL;
  benchmark::DoNotOptimize (options_get_string (options, "mode", &val));
  // Freeing the copy is part of the timed call, as it is in the hand version.
  g_free (val);
}

static void
hand_string ()
{
  gchar *val = NULL;
  benchmark::DoNotOptimize (hand_get_string (options, "mode", &val));
  g_free (val);
}

static void
lib_fraction ()
{
  gint numerator = 0, denominator = 0;
  benchmark::DoNotOptimize (options_get_fraction (options, "fps", &numerator, &denominator));
  benchmark::DoNotOptimize (numerator);
  benchmark::DoNotOptimize (denominator);
}

static void
hand_fraction ()
{
  gint numerator = 0, denominator = 0;
  benchmark::DoNotOptimize (hand_get_fraction (options, "fps", &numerator, &denominator));
  benchmark::DoNotOptimize (numerator);
  benchmark::DoNotOptimize (denominator);
}

/* The option's text is the last name of each list: every name is compared. */
static void
lib_enum4 ()
{
  gint val = 0;
  benchmark::DoNotOptimize (options_get_enum (options, "mode", &val, ENUM4 (AS_ARGS) NULL));
  benchmark::DoNotOptimize (val);
}

static void
hand_enum4 ()
{
  gint val = 0;
  // "mode03" matches at index 3 after three names that differ only in their last character, so val
  // becomes 3.
  benchmark::DoNotOptimize (hand_get_enum (options, "mode", &val, names4, G_N_ELEMENTS (names4)));
  benchmark::DoNotOptimize (val);
}

static void
lib_enum32 ()
{
  gint val = 0;
  benchmark::DoNotOptimize (options_get_enum (options, "long-mode", &val, ENUM32 (AS_ARGS) NULL));
  benchmark::DoNotOptimize (val);
}

static void
hand_enum32 ()
{
  gint val = 0;
  // "mode31" matches at index 31, the 32nd comparison.
  benchmark::DoNotOptimize (hand_get_enum (options, "long-mode", &val, names32, G_N_ELEMENTS (names32)));
  benchmark::DoNotOptimize (val);
}

static bool int_case = bench_register ({ "options_get_int", setup, lib_int, hand_int, false });
static bool string_case = bench_register ({ "options_get_string", setup, lib_string, hand_string, false });
static bool fraction_case = bench_register ({ "options_get_fraction", setup, lib_fraction, hand_fraction, false });
static bool enum4_case = bench_register ({ "options_get_enum:4", setup, lib_enum4, hand_enum4, false });
static bool enum32_case = bench_register ({ "options_get_enum:32", setup, lib_enum32, hand_enum32, false });
