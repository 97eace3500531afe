/* Stand-in for the platform's URL option parser and its two option value
 * types: enough of them for handlers to be built and tested here. */
#ifndef URL_OPTION_PARSER_H
#define URL_OPTION_PARSER_H

#include <glib-object.h>

G_BEGIN_DECLS

/**
 * UrlOptionParser:
 *
 * The parser's context: the table of options a handler accepts.
 */
typedef struct UrlOptionParser UrlOptionParser;

/**
 * UrlOptionType:
 * @name: the type's name, used in error messages (e.g. "boolean")
 * @parse: turns an option's text into a value: initialises @value and sets
 *   it, or returns FALSE and leaves @value unset if the text does not parse
 *
 * How one option's text becomes a #GValue.
 */
typedef struct
{
  const gchar *name;
  gboolean   (*parse) (const gchar *text, GValue *value);
} UrlOptionType;

extern const UrlOptionType url_option_type_boolean;       /* yes/no, true/false, 1/0, on/off; any case */
extern const UrlOptionType url_option_type_int;           /* decimal gint */
extern const UrlOptionType url_option_type_uint;          /* decimal guint, no sign */
extern const UrlOptionType url_option_type_string;        /* any text */
extern const UrlOptionType url_option_type_unsigned_pair; /* "640x480" */
extern const UrlOptionType url_option_type_fraction;      /* "30/1" or "25"; denominator > 0 */

#define URL_OPTION_PARSER_ERROR (url_option_parser_error_quark ())

typedef enum
{
  URL_OPTION_PARSER_ERROR_QUERY, /* the query string itself is malformed */
  URL_OPTION_PARSER_ERROR_VALUE, /* a known option's text does not parse */
} UrlOptionParserError;

GQuark            url_option_parser_error_quark (void);

/* Also registers the two value types. Free with url_option_parser_free(). */
UrlOptionParser  *url_option_parser_new         (void);
void              url_option_parser_free        (UrlOptionParser *parser);

/* Adds one option: @first is its key in the parsed table (const gchar *),
 * @second the query parameter's name (const gchar *), @third its
 * const UrlOptionType *. Both texts are copied; @user_data is not used.
 * Returns FALSE, adding nothing, for a NULL context, key, name or type, a
 * type without parse function, or a key or name already added. */
gboolean          url_option_parser_add_option  (gpointer         context,
                                                 gconstpointer    first,
                                                 gconstpointer    second,
                                                 gconstpointer    third,
                                                 gpointer         user_data);

/* Parses @query ("a=1&b=2", '+' and percent-escapes decoded; NULL counts
 * as empty) into a new option table: key (gchar *, g_str_hash) -> GValue *,
 * both owned by the table; free it with g_hash_table_unref(). Parameters
 * whose name was not added are skipped. A malformed query, or a known
 * option whose text does not parse, gives NULL and @error set in
 * URL_OPTION_PARSER_ERROR; a value error names the parameter. */
GHashTable       *url_option_parser_parse       (UrlOptionParser *parser,
                                                 const gchar     *query,
                                                 GError         **error);

/* The two value types. The variables hold the registered ids once
 * url_option_parser_new() or the type's get_type function has run. */
extern GType _g_fraction_type;      /* numerator, denominator: gint */
extern GType _g_unsigned_pair_type; /* first, second: guint */

GType             g_fraction_get_type           (void);
GType             g_unsigned_pair_get_type      (void);

void              g_value_set_fraction          (GValue          *value,
                                                 gint             numerator,
                                                 gint             denominator);
/* Either output may be NULL. */
void              g_value_get_fraction          (const GValue    *value,
                                                 gint            *numerator,
                                                 gint            *denominator);
void              g_value_set_unsigned_pair     (GValue          *value,
                                                 guint            first,
                                                 guint            second);
/* Either output may be NULL. */
void              g_value_get_unsigned_pair     (const GValue    *value,
                                                 guint           *first,
                                                 guint           *second);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (UrlOptionParser, url_option_parser_free)

G_END_DECLS

#endif /* URL_OPTION_PARSER_H */
