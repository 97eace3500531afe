/* The fraction and unsigned-pair value types. Both keep their two parts in
 * the GValue's own data words, so values need no allocation. They are
 * fundamental types made deep-derivable, as the platform's are. */
#include "url-option-parser.h"

/* Registers two fundamental GValue types and gives typed access to their parts. Both share one
   value table that zeroes and copies two data words; only the accessors tell them apart, using the
   signed int member for fractions and the unsigned one for pairs. Each get_type function registers
   its type on the first call and publishes the id in the global, which is 0 until then. */
GType _g_fraction_type = 0;
GType _g_unsigned_pair_type = 0;

static void
value_init_two_words (GValue *value)
{
  value->data[0].v_uint64 = 0;
  value->data[1].v_uint64 = 0;
}

static void
value_copy_two_words (const GValue *src, GValue *dest)
{
  dest->data[0] = src->data[0];
  dest->data[1] = src->data[1];
}

static GType
register_two_word_type (const gchar *name)
{
  /* The NULL free slot fits values that own no memory. The collect slots are empty too, so these
     types cannot be passed through GObject's varargs value collection. */
  static const GTypeValueTable value_table = {
    value_init_two_words, NULL, value_copy_two_words, NULL,
    NULL, NULL, NULL, NULL,
  };
  static const GTypeFundamentalInfo fundamental_info = {
    (GTypeFundamentalFlags) (G_TYPE_FLAG_DERIVABLE | G_TYPE_FLAG_DEEP_DERIVABLE),
  };
  GTypeInfo info = { 0 };
  info.value_table = &value_table;
  return g_type_register_fundamental (g_type_fundamental_next (),
                                      g_intern_static_string (name), &info,
                                      &fundamental_info, 0);
}

GType
g_fraction_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    {
      /* The global is set before g_once_init_leave() releases waiting threads, so a thread that
         gets the id from this function also finds the global filled. */
      _g_fraction_type = register_two_word_type ("GFraction");
      g_once_init_leave (&type_id, _g_fraction_type);
    }
  return type_id;
}

GType
g_unsigned_pair_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id))
    {
      _g_unsigned_pair_type = register_two_word_type ("GUnsignedPair");
      g_once_init_leave (&type_id, _g_unsigned_pair_type);
    }
  return type_id;
}

void
g_value_set_fraction (GValue *value, gint numerator, gint denominator)
{
  /* Checks only the type, not the denominator; a value initialised but not yet set reads 0/0. */
  g_return_if_fail (G_VALUE_HOLDS (value, g_fraction_get_type ()));
  value->data[0].v_int = numerator;
  value->data[1].v_int = denominator;
}

void
g_value_get_fraction (const GValue *value, gint *numerator, gint *denominator)
{
  g_return_if_fail (G_VALUE_HOLDS (value, g_fraction_get_type ()));
  if (numerator != NULL)
    *numerator = value->data[0].v_int;
  if (denominator != NULL)
    *denominator = value->data[1].v_int;
}

void
g_value_set_unsigned_pair (GValue *value, guint first, guint second)
{
  g_return_if_fail (G_VALUE_HOLDS (value, g_unsigned_pair_get_type ()));
  value->data[0].v_uint = first;
  value->data[1].v_uint = second;
}

void
g_value_get_unsigned_pair (const GValue *value, guint *first, guint *second)
{
  /* On a value of another type this warns and leaves both outputs unwritten. */
  g_return_if_fail (G_VALUE_HOLDS (value, g_unsigned_pair_get_type ()));
  if (first != NULL)
    *first = value->data[0].v_uint;
  if (second != NULL)
    *second = value->data[1].v_uint;
}
