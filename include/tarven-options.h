/* libtarven: registration of option parsers and typed reads of options. */
#ifndef TARVEN_OPTIONS_H
#define TARVEN_OPTIONS_H

#include <glib.h>

#include "tarven-export.h"

G_BEGIN_DECLS

/**
 * OptionsParser:
 * @first: handed to the URL option parser as an entry's first value
 * @second: handed on as the second value; NULL ends a parser table
 * @third: handed on as the third value
 *
 * One entry of a parser table, a contiguous array ended by an entry whose
 * @second is NULL (its other fields are not read). The library does not
 * interpret the three values; their meaning is the URL option parser's.
 */
typedef struct
{
  gconstpointer first;
  gconstpointer second;
  gconstpointer third;
} OptionsParser;

/**
 * OptionsEnumStatus:
 * @OPTIONS_ENUM_FOUND: the option's text is in the list; its value was stored
 * @OPTIONS_ENUM_MISSING: the option is absent (or its value pointer is NULL)
 * @OPTIONS_ENUM_NO_MATCH: the option is a string that no name in the list equals
 * @OPTIONS_ENUM_WRONG_TYPE: the option's value is not a string
 *
 * The result of options_get_enum_with_default().
 */
typedef enum
{
  OPTIONS_ENUM_FOUND = 0,
  OPTIONS_ENUM_MISSING = 1,
  OPTIONS_ENUM_NO_MATCH = 2,
  OPTIONS_ENUM_WRONG_TYPE = 3,
} OptionsEnumStatus;

/**
 * options_register_parser:
 * @context: the URL option parser's context, not NULL
 * @parsers: a parser table, not NULL
 * @user_data: handed on with every entry
 *
 * Offers each entry of @parsers, in order, to url_option_parser_add_option()
 * as (@context, first, second, third, @user_data), and stops at the first
 * entry the parser refuses; the entries before it stay registered. A NULL
 * @context or @parsers draws a critical warning and returns FALSE.
 *
 * Thread safety: as safe as the URL option parser's add call on @context.
 *
 * Returns: TRUE if every entry was accepted (also for a table holding only
 *   the end entry), FALSE at the first refusal.
 */
TARVEN_API gboolean  options_register_parser          (gpointer             context,
                                                       const OptionsParser *parsers,
                                                       gpointer             user_data);

/**
 * options_get_boolean:
 * @options: an option table: key -> #GValue *, not NULL
 * @key: the key to look up, as the table's hash function expects it
 * @val: (out): where the value is stored on success, not NULL
 *
 * Reads a %G_TYPE_BOOLEAN option. The getters check none of their
 * arguments and never modify @options or its values: a NULL @options
 * draws GLib's critical warning from the table lookup and is answered as
 * an absent key; output pointers must not be NULL.
 *
 * Thread safety: may be called from any thread while no thread modifies
 * @options.
 *
 * Returns: TRUE with @val set; FALSE, @val unchanged, if the key is absent
 *   (or its value pointer NULL) or the value is not a boolean.
 */
TARVEN_API gboolean  options_get_boolean              (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gboolean            *val);

/**
 * options_get_boolean_with_default:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out): where the value or @default_value is stored, not NULL
 * @default_value: stored when options_get_boolean() fails
 *
 * Like options_get_boolean(), but stores @default_value on failure.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: the result of options_get_boolean(): FALSE exactly when
 *   @default_value was stored.
 */
TARVEN_API gboolean  options_get_boolean_with_default (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gboolean            *val,
                                                       gboolean             default_value);

/**
 * options_get_int:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out): where the value is stored on success, not NULL
 *
 * Reads a %G_TYPE_INT option.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: TRUE with @val set; FALSE, @val unchanged, if the key is absent
 *   or the value is not an int.
 */
TARVEN_API gboolean  options_get_int                  (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gint                *val);

/**
 * options_get_int_with_default:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out): where the value or @default_value is stored, not NULL
 * @default_value: stored when options_get_int() fails
 *
 * Like options_get_int(), but stores @default_value on failure.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: the result of options_get_int().
 */
TARVEN_API gboolean  options_get_int_with_default     (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gint                *val,
                                                       gint                 default_value);

/**
 * options_get_uint:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out): where the value is stored on success, not NULL
 *
 * Reads a %G_TYPE_UINT option.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: TRUE with @val set; FALSE, @val unchanged, if the key is absent
 *   or the value is not a uint.
 */
TARVEN_API gboolean  options_get_uint                 (GHashTable          *options,
                                                       gconstpointer        key,
                                                       guint               *val);

/**
 * options_get_uint_with_default:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out): where the value or @default_value is stored, not NULL
 * @default_value: stored when options_get_uint() fails
 *
 * Like options_get_uint(), but stores @default_value on failure.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: the result of options_get_uint().
 */
TARVEN_API gboolean  options_get_uint_with_default    (GHashTable          *options,
                                                       gconstpointer        key,
                                                       guint               *val,
                                                       guint                default_value);

/**
 * options_get_unsigned_pair:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @out1: (out): where the pair's first part is stored, not NULL
 * @out2: (out): where the pair's second part is stored, not NULL
 *
 * Reads an unsigned-pair option (e.g. a resolution) through the platform's
 * g_value_get_unsigned_pair(). Only values of exactly the platform's
 * unsigned-pair type are read; derived types are refused.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: TRUE with both outputs set; FALSE, both unchanged, otherwise.
 */
TARVEN_API gboolean  options_get_unsigned_pair        (GHashTable          *options,
                                                       gconstpointer        key,
                                                       guint               *out1,
                                                       guint               *out2);

/**
 * options_get_fraction:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @out1: (out): where the numerator is stored, not NULL
 * @out2: (out): where the denominator is stored, not NULL
 *
 * Reads a fraction option (e.g. a frame rate) through the platform's
 * g_value_get_fraction(). Only values of exactly the platform's fraction
 * type are read; derived types are refused.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: TRUE with both outputs set; FALSE, both unchanged, otherwise.
 */
TARVEN_API gboolean  options_get_fraction             (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gint                *out1,
                                                       gint                *out2);

/**
 * options_get_string:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out) (transfer full) (nullable): where a copy of the text is
 *   stored on success, not NULL
 *
 * Reads a %G_TYPE_STRING option.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: TRUE with @val set to a new copy of the text, to free with
 *   g_free() (NULL if the value holds NULL); FALSE, @val unchanged, if the
 *   key is absent or the value is not a string.
 */
TARVEN_API gboolean  options_get_string               (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gchar              **val);

/**
 * options_get_enum:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out): where the matching value is stored, not NULL
 * @...: pairs of a name (const gchar *) and a value (gint), ended by NULL
 *
 * Maps a string option to an integer: the first name in the list that
 * equals the option's text exactly (case-sensitive) gives the value stored.
 * An option whose string is NULL matches no name.
 *
 * The list's last argument is its NULL name, so the compiler's sentinel
 * check flags a list left open or ended by a plain 0 (not a null pointer
 * where int and pointer differ in size); it does not check that a gint
 * follows each name.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: TRUE with @val set if a name matched; FALSE, @val unchanged,
 *   if the option is absent, not a string, or not in the list.
 */
TARVEN_API gboolean  options_get_enum                 (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gint                *val,
                                                       ...) G_GNUC_NULL_TERMINATED;

/**
 * options_get_enum_with_default:
 * @options: an option table, not NULL
 * @key: the key to look up
 * @val: (out): where the matching value or @default_value is stored, not NULL
 * @default_value: stored only when the option is absent
 * @...: pairs of a name (const gchar *) and a value (gint), ended by NULL
 *
 * Like options_get_enum(), but stores @default_value when the option is
 * absent. An option that is present but not in the list, or not a string,
 * leaves @val unchanged.
 *
 * Thread safety and NULL arguments: as for options_get_boolean().
 *
 * Returns: an #OptionsEnumStatus (0 to 3) telling which case applied.
 */
TARVEN_API gint      options_get_enum_with_default    (GHashTable          *options,
                                                       gconstpointer        key,
                                                       gint                *val,
                                                       gint                 default_value,
                                                       ...) G_GNUC_NULL_TERMINATED;

G_END_DECLS

#endif /* TARVEN_OPTIONS_H */
