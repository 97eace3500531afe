/* The option table of a handler and the parse of a request's query. */
#include "url-option-parser.h"

#include <string.h>

/* Turns a request's query string into a table of typed GValues, guided by the options a handler
   has registered. Registration files an Option under its query parameter's name; the parse splits
   the query, looks each parameter up by that name, has the option's type convert the text, and
   stores the result under the option's own key. The converters share one contract: they initialise
   the GValue only after the text has been accepted, so a refused value is still zeroed when it is
   freed. Options must be added before the parse that is to recognise them. */
typedef struct
{
  gchar *key;
  /* Borrowed, not copied: the type must outlive the parser. */
  const UrlOptionType *type;
} Option;

struct UrlOptionParser
{
  GHashTable *options; /* parameter name -> Option */
};

G_DEFINE_QUARK (url-option-parser-error-quark, url_option_parser_error)

/* Option types */

static gboolean
parse_boolean (const gchar *text, GValue *value)
{
  static const struct { const gchar *word; gboolean value; } words[] = {
    { "yes", TRUE }, { "no", FALSE }, { "true", TRUE }, { "false", FALSE },
    { "1", TRUE },   { "0", FALSE },  { "on", TRUE },   { "off", FALSE },
  };
  /* The comparison ignores ASCII case whatever the locale, and the whole word must match: "YES"
     gives TRUE, while "y" and an empty text match nothing. */
  for (gsize i = 0; i < G_N_ELEMENTS (words); i++)
    if (g_ascii_strcasecmp (text, words[i].word) == 0)
      {
        g_value_init (value, G_TYPE_BOOLEAN);
        g_value_set_boolean (value, words[i].value);
        return TRUE;
      }
  return FALSE;
}

/* The GLib call refuses empty text, leading spaces and trailing characters as well as numbers
   outside min..G_MAXINT, so the narrowing cast loses nothing. On failure the output is not
   written. */
static gboolean
text_to_int (const gchar *text, gint min, gint *out)
{
  gint64 number;
  if (!g_ascii_string_to_signed (text, 10, min, G_MAXINT, &number, NULL))
    return FALSE;
  *out = (gint) number;
  return TRUE;
}

/* Unlike the signed conversion, this one refuses a leading sign, so "-1" fails instead of wrapping
   to a large number. */
static gboolean
text_to_uint (const gchar *text, guint *out)
{
  guint64 number;
  if (!g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT, &number, NULL))
    return FALSE;
  *out = (guint) number;
  return TRUE;
}

static gboolean
parse_int (const gchar *text, GValue *value)
{
  gint number;
  if (!text_to_int (text, G_MININT, &number))
    return FALSE;
  g_value_init (value, G_TYPE_INT);
  g_value_set_int (value, number);
  return TRUE;
}

static gboolean
parse_uint (const gchar *text, GValue *value)
{
  guint number;
  if (!text_to_uint (text, &number))
    return FALSE;
  g_value_init (value, G_TYPE_UINT);
  g_value_set_uint (value, number);
  return TRUE;
}

/* Accepts every text, including the empty one that "a=" produces; the GValue holds its own copy,
   since the parameter table is freed when the parse returns. */
static gboolean
parse_string (const gchar *text, GValue *value)
{
  g_value_init (value, G_TYPE_STRING);
  g_value_set_string (value, text);
  return TRUE;
}

static gboolean
parse_unsigned_pair (const gchar *text, GValue *value)
{
  /* Splits at the first lower-case 'x': "640x480" gives "640" and "480". In "1x2x3" the second
     part is "2x3", which the number conversion refuses, as it does an empty half in "x480". */
  const gchar *separator = strchr (text, 'x');
  if (separator == NULL)
    return FALSE;
  g_autofree gchar *head = g_strndup (text, (gsize) (separator - text));
  guint first, second;
  if (!text_to_uint (head, &first) || !text_to_uint (separator + 1, &second))
    return FALSE;
  g_value_init (value, g_unsigned_pair_get_type ());
  g_value_set_unsigned_pair (value, first, second);
  return TRUE;
}

/* A plain number is a whole frame rate; the sign lives in the numerator. */
static gboolean
parse_fraction (const gchar *text, GValue *value)
{
  const gchar *separator = strchr (text, '/');
  g_autofree gchar *head = g_strndup (text, separator != NULL
                                              ? (gsize) (separator - text)
                                              : strlen (text));
  gint numerator, denominator = 1;
  /* The minimum of 1 refuses a zero or negative denominator: "30/0" fails, "-30/1" passes. Without
     a slash the denominator stays 1, so "25" becomes 25/1. Nothing is reduced: "50/2" is stored as
     50 and 2. */
  if (!text_to_int (head, G_MININT, &numerator)
      || (separator != NULL && !text_to_int (separator + 1, 1, &denominator)))
    return FALSE;
  g_value_init (value, g_fraction_get_type ());
  g_value_set_fraction (value, numerator, denominator);
  return TRUE;
}

const UrlOptionType url_option_type_boolean = { "boolean", parse_boolean };
const UrlOptionType url_option_type_int = { "int", parse_int };
const UrlOptionType url_option_type_uint = { "uint", parse_uint };
const UrlOptionType url_option_type_string = { "string", parse_string };
const UrlOptionType url_option_type_unsigned_pair = { "unsigned pair", parse_unsigned_pair };
const UrlOptionType url_option_type_fraction = { "fraction", parse_fraction };

/* Parser */

static void
option_free (gpointer data)
{
  Option *option = data;
  g_free (option->key);
  g_free (option);
}

static void
value_free (gpointer data)
{
  GValue *value = data;
  /* A converter that refused its text leaves the value zeroed, and g_value_unset() must not be
     called on that. */
  if (G_IS_VALUE (value))
    g_value_unset (value);
  g_free (value);
}

UrlOptionParser *
url_option_parser_new (void)
{
  /* Registering here fills the two global type ids before a table from this parser can be read by
     code that compares against them. */
  g_fraction_get_type ();
  g_unsigned_pair_get_type ();

  UrlOptionParser *parser = g_new0 (UrlOptionParser, 1);
  parser->options = g_hash_table_new_full (g_str_hash, g_str_equal, g_free,
                                           option_free);
  return parser;
}

void
url_option_parser_free (UrlOptionParser *parser)
{
  if (parser == NULL)
    return;
  g_hash_table_unref (parser->options);
  g_free (parser);
}

/* Scans linearly because the table is indexed by parameter name, not by key. */
static gboolean
has_key (UrlOptionParser *parser, const gchar *key)
{
  GHashTableIter iter;
  gpointer option;
  g_hash_table_iter_init (&iter, parser->options);
  while (g_hash_table_iter_next (&iter, NULL, &option))
    if (strcmp (((Option *) option)->key, key) == 0)
      return TRUE;
  return FALSE;
}

gboolean
url_option_parser_add_option (gpointer context, gconstpointer first,
                              gconstpointer second, gconstpointer third,
                              gpointer user_data)
{
  UrlOptionParser *parser = context;
  const gchar *key = first;
  const gchar *name = second;
  const UrlOptionType *type = third;
  (void) user_data;

  /* Both directions must be unique. Two names sharing a key would write to the same entry of the
     parsed table, and hash iteration order would decide which value survives. */
  if (parser == NULL || key == NULL || name == NULL || type == NULL
      || type->parse == NULL || g_hash_table_contains (parser->options, name)
      || has_key (parser, key))
    return FALSE;

  Option *option = g_new (Option, 1);
  option->key = g_strdup (key);
  option->type = type;
  g_hash_table_insert (parser->options, g_strdup (name), option);
  return TRUE;
}

GHashTable *
url_option_parser_parse (UrlOptionParser *parser, const gchar *query,
                         GError **error)
{
  /* A failed precondition returns NULL without setting the error, unlike a parse failure. */
  g_return_val_if_fail (parser != NULL, NULL);
  g_return_val_if_fail (error == NULL || *error == NULL, NULL);

  g_autoptr (GError) query_error = NULL;
  /* Names are matched case-sensitively, and for a repeated parameter the last one wins: "a=1&a=2"
     yields "2". */
  g_autoptr (GHashTable) params
      = g_uri_parse_params (query != NULL ? query : "", -1, "&",
                            G_URI_PARAMS_WWW_FORM, &query_error);
  if (params == NULL)
    {
      g_set_error (error, URL_OPTION_PARSER_ERROR,
                   URL_OPTION_PARSER_ERROR_QUERY, "Malformed query: %s",
                   query_error->message);
      return NULL;
    }

  g_autoptr (GHashTable) table
      = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, value_free);
  GHashTableIter iter;
  gpointer name, text;
  g_hash_table_iter_init (&iter, params);
  while (g_hash_table_iter_next (&iter, &name, &text))
    {
      const Option *option = g_hash_table_lookup (parser->options, name);
      if (option == NULL)
        continue;
      /* Zeroed memory is required by g_value_init(), which the converters call. */
      GValue *value = g_new0 (GValue, 1);
      if (!option->type->parse (text, value))
        {
          value_free (value);
          /* The text comes from the client: name the option, not the text. */
          g_set_error (error, URL_OPTION_PARSER_ERROR,
                       URL_OPTION_PARSER_ERROR_VALUE,
                       "Option '%s' is not a valid %s", (const gchar *) name,
                       option->type->name);
          /* The autoptr releases the values converted so far, so the caller gets no partial table.
             With several bad values, the one reported depends on hash iteration order. */
          return NULL;
        }
      /* The table takes over the value and a fresh copy of the key, so the result stays valid
         after the parser is freed. */
      g_hash_table_insert (table, g_strdup (option->key), value);
    }
  return g_steal_pointer (&table);
}
