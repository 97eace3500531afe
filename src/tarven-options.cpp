/*
 * Registers a table of option parsers with the URL option parser and reads typed values out of a
 * hash table of GValues. The getters share one path: look the key up, check the type held, then
 * call the matching accessor, so outputs are written only after a type match. The basic types also
 * accept derived types, while pairs and fractions need the exact one. Enum getters instead compare
 * a stored string with a variadic list of names and numbers. Nothing here locks or changes the
 * hash table.
 */
#include "tarven-options.h"

#include <stdarg.h>
#include <string.h>

#include <url-option-parser.h>

#include "tarven-check.h"

extern "C" gboolean
options_register_parser (gpointer context, const OptionsParser *parsers,
                         gpointer user_data)
{
  tarven_return_val_if_fail (context != NULL, FALSE);
  tarven_return_val_if_fail (parsers != NULL, FALSE);

  // The array ends at the first entry whose second member is NULL. The loop stops at the first
  // entry refused, and those added before it stay registered.
  for (const OptionsParser *entry = parsers; entry->second != NULL; entry++)
    if (!url_option_parser_add_option (context, entry->first, entry->second,
                                       entry->third, user_data))
      return FALSE;
  return TRUE;
}

static const GValue *
lookup (GHashTable *options, gconstpointer key)
{
  // The result still belongs to the table. NULL stands both for an absent key and for a key stored
  // with a NULL value, so callers treat the two alike.
  return static_cast<const GValue *> (g_hash_table_lookup (options, key));
}

/* Exactly @type, or a type GLib's holds check accepts for it. */
static gboolean
holds (const GValue *value, GType type)
{
  return G_VALUE_TYPE (value) == type || g_type_check_value_holds (value, type);
}

/* The plain getters of the GLib types: @read is the matching GLib
 * accessor, called only on a value it accepts. */
template <typename T>
static gboolean
get_held (GHashTable *options, gconstpointer key, GType type,
          T (*read) (const GValue *), T *val)
{
  const GValue *value = lookup (options, key);
  if (value == NULL || !holds (value, type))
    return FALSE;
  *val = read (value);
  return TRUE;
}

// The result tells whether the option was found, not whether val is set: with "fps" absent and a
// default of 5, val becomes 5 and the return is FALSE. A value of the wrong type takes the default
// too.
template <typename T>
static gboolean
default_unless (gboolean found, T *val, T default_value)
{
  if (!found)
    *val = default_value;
  return found;
}

extern "C" gboolean
options_get_boolean (GHashTable *options, gconstpointer key, gboolean *val)
{
  return get_held (options, key, G_TYPE_BOOLEAN, g_value_get_boolean, val);
}

extern "C" gboolean
options_get_boolean_with_default (GHashTable *options, gconstpointer key,
                                  gboolean *val, gboolean default_value)
{
  return default_unless (options_get_boolean (options, key, val), val,
                         default_value);
}

extern "C" gboolean
options_get_int (GHashTable *options, gconstpointer key, gint *val)
{
  return get_held (options, key, G_TYPE_INT, g_value_get_int, val);
}

extern "C" gboolean
options_get_int_with_default (GHashTable *options, gconstpointer key,
                              gint *val, gint default_value)
{
  return default_unless (options_get_int (options, key, val), val,
                         default_value);
}

extern "C" gboolean
options_get_uint (GHashTable *options, gconstpointer key, guint *val)
{
  return get_held (options, key, G_TYPE_UINT, g_value_get_uint, val);
}

extern "C" gboolean
options_get_uint_with_default (GHashTable *options, gconstpointer key,
                               guint *val, guint default_value)
{
  return default_unless (options_get_uint (options, key, val), val,
                         default_value);
}

/* Only the exact type is read: a derived type's layout is not known to the
 * platform accessors. */
template <typename T>
static gboolean
get_exact (GHashTable *options, gconstpointer key, GType type,
           void (*read) (const GValue *, T *, T *), T *out1, T *out2)
{
  const GValue *value = lookup (options, key);
  if (value == NULL || G_VALUE_TYPE (value) != type)
    return FALSE;
  read (value, out1, out2);
  return TRUE;
}

/* The type variables are read on every call: the platform sets them when
 * it registers its types, which may be after this library is loaded. */
extern "C" gboolean
options_get_unsigned_pair (GHashTable *options, gconstpointer key,
                           guint *out1, guint *out2)
{
  return get_exact (options, key, _g_unsigned_pair_type,
                    g_value_get_unsigned_pair, out1, out2);
}

extern "C" gboolean
options_get_fraction (GHashTable *options, gconstpointer key, gint *out1,
                      gint *out2)
{
  return get_exact (options, key, _g_fraction_type, g_value_get_fraction,
                    out1, out2);
}

extern "C" gboolean
options_get_string (GHashTable *options, gconstpointer key, gchar **val)
{
  // The accessor duplicates the text, so the caller must g_free the result. A stored NULL string
  // counts as found: the return is TRUE and val is NULL.
  return get_held (options, key, G_TYPE_STRING, g_value_dup_string, val);
}

/* @rest starts at the value that belongs to @first_name. */
static OptionsEnumStatus
get_enum_valist (GHashTable *options, gconstpointer key, gint *val,
                 const gchar *first_name, va_list rest)
{
  const GValue *value = lookup (options, key);
  if (value == NULL)
    return OPTIONS_ENUM_MISSING;
  if (!holds (value, G_TYPE_STRING))
    return OPTIONS_ENUM_WRONG_TYPE;

  /* A NULL text equals no name: answered here, so that each name costs
   * one plain strcmp. */
  const gchar *text = g_value_get_string (value);
  if (text == NULL)
    return OPTIONS_ENUM_NO_MATCH;
  for (const gchar *name = first_name; name != NULL;
       name = va_arg (rest, const gchar *))
    {
      // The number is taken before the comparison so that the list stays in step. For "a", 1, "b",
      // 2, NULL and the text "b", the first round reads 1 and moves on, the second reads 2 and
      // stores it. If a name is repeated, its first number wins.
      gint candidate = va_arg (rest, gint);
      if (strcmp (text, name) == 0)
        {
          *val = candidate;
          return OPTIONS_ENUM_FOUND;
        }
    }
  return OPTIONS_ENUM_NO_MATCH;
}

extern "C" gboolean
options_get_enum (GHashTable *options, gconstpointer key, gint *val, ...)
{
  va_list args;
  va_start (args, val);
  // The first name is taken here, so a list holding just NULL is valid and matches nothing. Each
  // list must end with a NULL of pointer type.
  const gchar *first_name = va_arg (args, const gchar *);
  OptionsEnumStatus status
      = get_enum_valist (options, key, val, first_name, args);
  va_end (args);
  return status == OPTIONS_ENUM_FOUND;
}

extern "C" gint
options_get_enum_with_default (GHashTable *options, gconstpointer key,
                               gint *val, gint default_value, ...)
{
  va_list args;
  va_start (args, default_value);
  const gchar *first_name = va_arg (args, const gchar *);
  OptionsEnumStatus status
      = get_enum_valist (options, key, val, first_name, args);
  va_end (args);
  // Unlike the other default getters, this one applies the default only when the option is
  // missing. On a wrong type or an unknown name val keeps its old content, and the caller has to
  // tell these cases apart by the returned status.
  if (status == OPTIONS_ENUM_MISSING)
    *val = default_value;
  return status;
}
