/* Option tables with values of many GTypes (and NULL value pointers and
 * unset values) through every getter, and name/value lists of any length
 * through the enumerated lookup. Each result is checked against what the
 * value holds: a getter that answers FALSE must not write its output. */
#include "tarven-options.h"

#include <url-option-parser.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz-check.h"

namespace {

// Outputs are preloaded with this before a call, so a getter that fails but still writes is
// noticed. It differs from the defaults passed below (5 and -1) and from the lookup values 0 to
// 30, so a stray write of one of those cannot pass for an untouched output.
const gint MARK = 77;

// Values of the two GTypes built from these enums store integers, yet neither type is a G_TYPE_INT
// or G_TYPE_UINT by g_type_is_a, so the number getters must refuse them.
typedef enum { COLOUR_RED, COLOUR_GREEN } Colour;
typedef enum { SIDE_LEFT = 1, SIDE_RIGHT = 2 } Side;

// The zeroed GTypeInfo has no value table, so the new type inherits its parent's. The result
// passes g_type_is_a for the parent without being equal to it, which is the case where holds() and
// is_exactly() disagree.
GType
derived_type (GType parent, const char *name)
{
  GTypeInfo info = {};
  return g_type_register_static (parent, name, &info, (GTypeFlags) 0);
}

/* The types a value may have; 0 stands for a value that was never
 * initialised. */
std::vector<GType> types;

void
register_types ()
{
  // GLib keeps a pointer to these arrays instead of copying them, so they must be static. The zero
  // entry ends each table.
  static const GEnumValue colours[] = { { COLOUR_RED, "COLOUR_RED", "red" },
                                        { COLOUR_GREEN, "COLOUR_GREEN", "green" },
                                        { 0, NULL, NULL } };
  static const GFlagsValue sides[] = { { SIDE_LEFT, "SIDE_LEFT", "left" },
                                       { SIDE_RIGHT, "SIDE_RIGHT", "right" },
                                       { 0, NULL, NULL } };
  // make_value picks by index into this list, so reordering it changes what an already saved input
  // means.
  types = { 0, G_TYPE_BOOLEAN, G_TYPE_INT, G_TYPE_UINT, G_TYPE_STRING, G_TYPE_CHAR,
            G_TYPE_UCHAR, G_TYPE_LONG, G_TYPE_ULONG, G_TYPE_INT64, G_TYPE_UINT64,
            G_TYPE_FLOAT, G_TYPE_DOUBLE, G_TYPE_POINTER, G_TYPE_GTYPE, G_TYPE_STRV,
            G_TYPE_VARIANT, g_fraction_get_type (), g_unsigned_pair_get_type (),
            derived_type (g_fraction_get_type (), "FuzzDerivedFraction"),
            derived_type (g_unsigned_pair_get_type (), "FuzzDerivedPair"),
            g_enum_register_static ("FuzzColour", colours),
            g_flags_register_static ("FuzzSide", sides) };
}

// Destroy function of the options table, called for removed and replaced values alike. It must
// cope with a NULL pointer and with a zeroed GValue, which has nothing to unset but whose block
// still needs freeing.
void
free_value (gpointer data)
{
  GValue *value = static_cast<GValue *> (data);
  if (value != NULL && G_IS_VALUE (value))
    g_value_unset (value);
  g_free (value);
}

GValue *
make_value (FuzzedDataProvider &input)
{
  // g_value_init requires a zero-filled GValue; left as it is, the same block serves as the never
  // initialised value.
  GValue *value = g_new0 (GValue, 1);
  GType type = types[input.ConsumeIntegralInRange<size_t> (0, types.size () - 1)];
  if (type == 0)
    return value;
  // Types with no branch below, such as G_TYPE_LONG or G_TYPE_STRV, keep the default content set
  // here: for them the type matters, not the value.
  g_value_init (value, type);
  guint32 a = input.ConsumeIntegral<guint32> ();
  guint32 b = input.ConsumeIntegral<guint32> ();
  if (type == G_TYPE_BOOLEAN)
    g_value_set_boolean (value, (gboolean) a);
  else if (type == G_TYPE_INT)
    g_value_set_int (value, (gint) a);
  else if (type == G_TYPE_UINT)
    g_value_set_uint (value, a);
  else if (type == G_TYPE_STRING)
    {
      // The text is consumed even when the low bit of a selects NULL. A NULL string is still a
      // held G_TYPE_STRING, so the string getter must succeed on it.
      std::string text = input.ConsumeRandomLengthString (32);
      g_value_set_string (value, (a & 1) ? NULL : text.c_str ());
    }
  else if (type == G_TYPE_INT64)
    g_value_set_int64 (value, (gint64) a << 32 | b);
  else if (type == G_TYPE_DOUBLE)
    g_value_set_double (value, (gdouble) a);
  else if (g_type_is_a (type, g_fraction_get_type ()))
    g_value_set_fraction (value, (gint) a, (gint) b);
  else if (g_type_is_a (type, g_unsigned_pair_get_type ()))
    g_value_set_unsigned_pair (value, a, b);
  else if (type == G_TYPE_VARIANT)
    g_value_take_variant (value, g_variant_ref_sink (g_variant_new_uint32 (a)));
  return value;
}

// For the two-part getters, which must refuse derived types. A never initialised value has type 0
// and so matches none of the types asked for.
bool
is_exactly (const GValue *value, GType type)
{
  return value != NULL && G_VALUE_TYPE (value) == type;
}

// For the getters that also accept derived types; G_IS_VALUE comes first to rule out values that
// were never initialised.
bool
holds (const GValue *value, GType type)
{
  return value != NULL && G_IS_VALUE (value) && g_type_is_a (G_VALUE_TYPE (value), type);
}

/* A plain getter and its with-default form, against GLib's accessor. */
template <typename T>
void
check_held (GHashTable *options, const char *key, const GValue *value, GType type,
            gboolean (*get) (GHashTable *, gconstpointer, T *),
            gboolean (*get_with_default) (GHashTable *, gconstpointer, T *, T),
            T (*read) (const GValue *))
{
  T out = MARK;
  gboolean ok = get (options, key, &out);
  // This compares a gboolean with a bool, so a getter must return exactly TRUE; another nonzero
  // number fails the check.
  FUZZ_CHECK (ok == holds (value, type));
  // GLib's accessor runs only after success, because calling it on a value of another type is an
  // error in itself.
  FUZZ_CHECK (out == (ok ? read (value) : MARK));
  out = MARK;
  // The with-default form still answers FALSE on failure, but it writes the default: for a
  // G_TYPE_STRING value read as an int, out becomes 5.
  FUZZ_CHECK (get_with_default (options, key, &out, 5) == ok);
  FUZZ_CHECK (out == (ok ? read (value) : 5));
}

/* A two-part getter, against the platform's accessor. */
template <typename T>
void
check_exact (GHashTable *options, const char *key, const GValue *value, GType type,
             gboolean (*get) (GHashTable *, gconstpointer, T *, T *),
             void (*read) (const GValue *, T *, T *))
{
  // Both outputs are marked, so a getter that writes one part and then fails is caught as well.
  T first = MARK, second = MARK;
  gboolean ok = get (options, key, &first, &second);
  FUZZ_CHECK (ok == is_exactly (value, type));
  T want_first = MARK, want_second = MARK;
  if (ok)
    read (value, &want_first, &want_second);
  FUZZ_CHECK (first == want_first && second == want_second);
}

void
check_getters (GHashTable *options, const char *key, const GValue *value)
{
  check_held<gboolean> (options, key, value, G_TYPE_BOOLEAN, options_get_boolean,
                        options_get_boolean_with_default, g_value_get_boolean);
  check_held<gint> (options, key, value, G_TYPE_INT, options_get_int,
                    options_get_int_with_default, g_value_get_int);
  check_held<guint> (options, key, value, G_TYPE_UINT, options_get_uint,
                     options_get_uint_with_default, g_value_get_uint);

  // A failed read is recognised by address: text must still point at this very array, not merely
  // at equal characters. After success the string belongs to the caller and may be NULL, which
  // g_strcmp0 and g_free both accept.
  static gchar mark[] = "mark";
  gchar *text = mark;
  gboolean ok = options_get_string (options, key, &text);
  FUZZ_CHECK (ok == holds (value, G_TYPE_STRING));
  FUZZ_CHECK (ok ? g_strcmp0 (text, g_value_get_string (value)) == 0 : text == mark);
  if (ok)
    g_free (text);

  check_exact<guint> (options, key, value, _g_unsigned_pair_type, options_get_unsigned_pair,
                      g_value_get_unsigned_pair);
  check_exact<gint> (options, key, value, _g_fraction_type, options_get_fraction,
                     g_value_get_fraction);
}

/* Up to four names, each with value 10 * its position. */
gint
lookup_enum (GHashTable *options, const char *key, gint *val, const std::vector<std::string> &n,
             bool with_default)
{
// Expands to two arguments, a name and its int value. The length of a variadic list is fixed at
// compile time, hence one call per list length below, each ended by NULL.
#define NAME(i) n[i].c_str (), 10 * (i)
  switch (n.size ())
    {
    case 0:
      return with_default ? options_get_enum_with_default (options, key, val, -1, NULL)
                          : options_get_enum (options, key, val, NULL);
    case 1:
      return with_default ? options_get_enum_with_default (options, key, val, -1, NAME (0), NULL)
                          : options_get_enum (options, key, val, NAME (0), NULL);
    case 2:
      return with_default
                 ? options_get_enum_with_default (options, key, val, -1, NAME (0), NAME (1), NULL)
                 : options_get_enum (options, key, val, NAME (0), NAME (1), NULL);
    case 3:
      return with_default ? options_get_enum_with_default (options, key, val, -1, NAME (0),
                                                           NAME (1), NAME (2), NULL)
                          : options_get_enum (options, key, val, NAME (0), NAME (1), NAME (2), NULL);
    // Reads n[3], so the list must hold at least four names; a fifth would be ignored here while
    // check_enum still searched for it.
    default:
      return with_default ? options_get_enum_with_default (options, key, val, -1, NAME (0),
                                                           NAME (1), NAME (2), NAME (3), NULL)
                          : options_get_enum (options, key, val, NAME (0), NAME (1), NAME (2),
                                              NAME (3), NULL);
    }
#undef NAME
}

void
check_enum (GHashTable *options, const char *key, const GValue *value,
            const std::vector<std::string> &names)
{
  // Works out the expected status independently. NULL is tested first because holds() is false for
  // it too, which would turn a missing option into a wrong type.
  gint status = OPTIONS_ENUM_NO_MATCH, want = MARK;
  if (value == NULL)
    status = OPTIONS_ENUM_MISSING;
  else if (!holds (value, G_TYPE_STRING))
    status = OPTIONS_ENUM_WRONG_TYPE;
  else
    for (size_t i = 0; i < names.size (); i++)
      if (g_strcmp0 (g_value_get_string (value), names[i].c_str ()) == 0)
        {
          // The first match wins: with names "a", "b", "a" and the value "a", want is 0 and not
          // 20.
          status = OPTIONS_ENUM_FOUND;
          want = 10 * (gint) i;
          break;
        }

  gint val = MARK;
  FUZZ_CHECK (lookup_enum (options, key, &val, names, false) == (status == OPTIONS_ENUM_FOUND));
  FUZZ_CHECK (val == want);
  val = MARK;
  FUZZ_CHECK (lookup_enum (options, key, &val, names, true) == status);
  // Unlike the plain getters, the default is written just for a missing option; a wrong type or an
  // unmatched name leaves val at MARK.
  FUZZ_CHECK (val == (status == OPTIONS_ENUM_MISSING ? -1 : want));
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  // Registered once per process, as GLib refuses a second type of the same name.
  register_types ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider input (data, size);
  g_autoptr (GHashTable) options = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, free_value);
  size_t n_options = input.ConsumeIntegralInRange<size_t> (0, 6);
  for (size_t i = 0; i < n_options; i++)
    {
      std::string key = input.ConsumeRandomLengthString (8);
      /* A NULL value pointer reads like an absent key. */
      GValue *value = input.ConsumeBool () ? NULL : make_value (input);
      // The table owns its copy of the key, since the local string ends with each pass. On a
      // repeated key the table frees the new copy and the old value, so the last value stays.
      g_hash_table_insert (options, g_strdup (key.c_str ()), value);
    }
  std::vector<std::string> names (input.ConsumeIntegralInRange<size_t> (0, 4));
  for (std::string &name : names)
    name = input.ConsumeRandomLengthString (8);
  // Despite its name this may equal a key in the table, so the expected value is looked up below
  // instead of being taken as NULL.
  std::string absent = input.ConsumeRandomLengthString (8);

  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, options);
  while (g_hash_table_iter_next (&iter, &key, &value))
    {
      check_getters (options, static_cast<const char *> (key), static_cast<const GValue *> (value));
      check_enum (options, static_cast<const char *> (key), static_cast<const GValue *> (value), names);
    }
  const GValue *found = static_cast<const GValue *> (g_hash_table_lookup (options, absent.c_str ()));
  check_getters (options, absent.c_str (), found);
  check_enum (options, absent.c_str (), found, names);
  return 0;
}
