/*
 * Tests how typed option values are read from a hash table of GValues, and how such a table comes
 * about when registered options are parsed from a URL query. One fixture fills the table by hand
 * with values that a getter must take or refuse, and the enumerated-option tests build on it. The
 * other registers a handler's option table with a fresh parser and reads the parsed result back
 * through the same getters. Many outputs are preset to marks, so that a refusal which wrote to its
 * output is noticed.
 */
#include "tarven-options.h"

#include <url-option-parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

/* What the outputs hold before a call, to see whether a getter wrote them. */
const gint MARK = 77;
// Recognised by its address, not its text: a getter that succeeds stores another pointer. Being
// static, it must not be freed.
gchar string_mark[] = "untouched";

// Destroy function for the table's values. g_value_unset releases what the value holds before its
// memory goes; a NULL value, as stored under "null", skips it, and g_free accepts NULL.
void
free_value (gpointer data)
{
  GValue *value = static_cast<GValue *> (data);
  if (value != NULL)
    g_value_unset (value);
  g_free (value);
}

void
expect_pair (GHashTable *options, const char *key, guint first, guint second)
{
  guint a = 0, b = 0;
  EXPECT_TRUE (options_get_unsigned_pair (options, key, &a, &b)) << key;
  EXPECT_EQ (a, first) << key;
  EXPECT_EQ (b, second) << key;
}

void
expect_fraction (GHashTable *options, const char *key, gint numerator,
                 gint denominator)
{
  gint n = 0, d = 0;
  EXPECT_TRUE (options_get_fraction (options, key, &n, &d)) << key;
  EXPECT_EQ (n, numerator) << key;
  EXPECT_EQ (d, denominator) << key;
}

// A static type can be registered once per process, while SetUp asks for it before every test, so
// the name is looked up first. The zeroed info adds nothing of its own, so the derived type
// handles values just as its parent does.
GType
derived_type (GType parent, const char *name)
{
  GType type = g_type_from_name (name);
  if (type == 0)
    {
      GTypeInfo info = {};
      type = g_type_register_static (parent, name, &info, (GTypeFlags) 0);
    }
  return type;
}

GType
derived_pair_type ()
{
  return derived_type (g_unsigned_pair_get_type (), "TestDerivedPair");
}

GType
derived_fraction_type ()
{
  return derived_type (g_fraction_get_type (), "TestDerivedFraction");
}

/* An option table holding one value of each type the getters read, values
 * of types they must refuse, and a NULL value pointer. */
class OptionsTest : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    // No key destructor: the keys are string literals that outlive the table.
    options = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, free_value);
    g_value_set_boolean (add ("flag", G_TYPE_BOOLEAN), TRUE);
    g_value_set_int (add ("count", G_TYPE_INT), -5);
    // Above G_MAXINT, so reading it as a signed number would show.
    g_value_set_uint (add ("id", G_TYPE_UINT), 4000000000u);
    g_value_set_string (add ("name", G_TYPE_STRING), "cam");
    // No text is set, so this is a value of string type that holds NULL. It differs from the
    // "null" key, which has no GValue at all.
    add ("nostring", G_TYPE_STRING);
    g_value_set_unsigned_pair (add ("size", g_unsigned_pair_get_type ()), 640, 480);
    g_value_set_fraction (add ("fps", g_fraction_get_type ()), 30000, 1001);
    g_value_set_unsigned_pair (add ("derived-size", derived_pair_type ()), 1, 2);
    g_value_set_fraction (add ("derived-fps", derived_fraction_type ()), 3, 4);
    g_hash_table_insert (options, (gpointer) "null", NULL);
    g_value_set_int64 (add ("int64", G_TYPE_INT64), 5);
    g_value_set_uint64 (add ("uint64", G_TYPE_UINT64), 5);
    g_value_set_long (add ("long", G_TYPE_LONG), 5);
    g_value_set_double (add ("double", G_TYPE_DOUBLE), 1.0);
    g_value_set_pointer (add ("pointer", G_TYPE_POINTER), &options);
    g_value_take_object (add ("object", G_TYPE_OBJECT), g_object_new (G_TYPE_OBJECT, NULL));
    g_value_take_boxed (add ("boxed", G_TYPE_BYTES), g_bytes_new ("x", 1));
  }

  void
  TearDown () override
  {
    g_hash_table_unref (options);
  }

  // The table owns the returned value; callers only fill it in. g_value_init requires zeroed
  // memory, hence g_new0. Adding a key again frees the earlier value.
  GValue *
  add (const char *key, GType type)
  {
    GValue *value = g_new0 (GValue, 1);
    g_value_init (value, type);
    g_hash_table_insert (options, (gpointer) key, value);
    return value;
  }

  /* Every key of the table, and one it lacks. */
  std::vector<std::string>
  keys () const
  {
    std::vector<std::string> all = { "absent" };
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init (&iter, options);
    while (g_hash_table_iter_next (&iter, &key, NULL))
      all.emplace_back (static_cast<const char *> (key));
    return all;
  }

  GHashTable *options = nullptr;
};

struct Getter
{
  const char *name;
  std::vector<std::string> accepts;
  /* Calls the getter with its outputs set to the marks and tells whether
   * they still hold them afterwards. */
  gboolean (*read) (GHashTable *options, const char *key, bool *untouched);
};

const Getter getters[] = {
  { "boolean", { "flag" },
    [] (GHashTable *o, const char *k, bool *untouched) {
      // gboolean is an int, so it can hold 77, which is neither TRUE nor FALSE.
      gboolean val = MARK;
      gboolean ok = options_get_boolean (o, k, &val);
      *untouched = val == MARK;
      return ok;
    } },
  { "int", { "count" },
    [] (GHashTable *o, const char *k, bool *untouched) {
      gint val = MARK;
      gboolean ok = options_get_int (o, k, &val);
      *untouched = val == MARK;
      return ok;
    } },
  { "uint", { "id" },
    [] (GHashTable *o, const char *k, bool *untouched) {
      guint val = MARK;
      gboolean ok = options_get_uint (o, k, &val);
      *untouched = val == (guint) MARK;
      return ok;
    } },
  { "string", { "name", "nostring" },
    [] (GHashTable *o, const char *k, bool *untouched) {
      gchar *val = string_mark;
      gboolean ok = options_get_string (o, k, &val);
      *untouched = val == string_mark;
      // On success val is a copy owned by the caller, or NULL; on refusal it still points at
      // string_mark, which must not reach g_free.
      if (ok)
        g_free (val);
      return ok;
    } },
  { "unsigned pair", { "size" },
    [] (GHashTable *o, const char *k, bool *untouched) {
      guint a = MARK, b = MARK;
      gboolean ok = options_get_unsigned_pair (o, k, &a, &b);
      *untouched = a == (guint) MARK && b == (guint) MARK;
      return ok;
    } },
  { "fraction", { "fps" },
    [] (GHashTable *o, const char *k, bool *untouched) {
      gint a = MARK, b = MARK;
      gboolean ok = options_get_fraction (o, k, &a, &b);
      *untouched = a == MARK && b == MARK;
      return ok;
    } },
};

/* Each getter reads only its own type (derived pair and fraction types,
 * 64-bit and long integers, doubles, pointers, objects and boxed values
 * are all refused) and treats a NULL value pointer as an absent key; on
 * every refusal its outputs keep what they held. */
TEST_F (OptionsTest, EachGetterReadsOnlyItsTypeAndLeavesOutputsOnFailure)
{
  // Six getters are tried on 18 keys, the 17 in the table and "absent". The hash table gives no
  // fixed order, so the trace names the pair that failed.
  for (const Getter &getter : getters)
    for (const std::string &key : keys ())
      {
        SCOPED_TRACE (std::string (getter.name) + " getter on " + key);
        bool accepted = std::count (getter.accepts.begin (), getter.accepts.end (), key) > 0;
        bool untouched = false;
        // Compares an int with a bool, so a successful getter must return exactly TRUE (1), not
        // just a non-zero value.
        EXPECT_EQ (getter.read (options, key.c_str (), &untouched), accepted);
        if (!accepted)
          {
            EXPECT_TRUE (untouched);
          }
      }
}

TEST_F (OptionsTest, GettersStoreTheValues)
{
  gboolean flag = FALSE;
  gint count = 0;
  guint id = 0;
  EXPECT_TRUE (options_get_boolean (options, "flag", &flag));
  EXPECT_EQ (flag, TRUE);
  EXPECT_TRUE (options_get_int (options, "count", &count));
  EXPECT_EQ (count, -5);
  EXPECT_TRUE (options_get_uint (options, "id", &id));
  EXPECT_EQ (id, 4000000000u);

  expect_pair (options, "size", 640, 480);
  expect_fraction (options, "fps", 30000, 1001);
}

TEST_F (OptionsTest, StringGetterReturnsACopy)
{
  gchar *name = NULL;
  ASSERT_TRUE (options_get_string (options, "name", &name));
  const GValue *held = static_cast<const GValue *> (g_hash_table_lookup (options, "name"));
  EXPECT_STREQ (name, "cam");
  EXPECT_NE (name, g_value_get_string (held));
  g_free (name);

  // An unset string is a success that yields NULL. Starting from the mark shows that the getter
  // really stored it.
  gchar *nothing = string_mark;
  EXPECT_TRUE (options_get_string (options, "nostring", &nothing));
  EXPECT_EQ (nothing, nullptr);
}

/* The pair and fraction getters follow the platform's type variables as
 * they are when called, not as they were at some earlier point. */
TEST_F (OptionsTest, PlatformTypeVariablesAreReadAtEachCall)
{
  // These are process-wide variables that other tests rely on, so the originals are kept and put
  // back below. The checks in between are EXPECTs, which do not return early and skip the restore.
  const GType pair_type = _g_unsigned_pair_type;
  const GType fraction_type = _g_fraction_type;
  guint a = 0, b = 0;
  gint n = 0, d = 0;

  _g_unsigned_pair_type = derived_pair_type ();
  _g_fraction_type = derived_fraction_type ();
  EXPECT_FALSE (options_get_unsigned_pair (options, "size", &a, &b));
  EXPECT_FALSE (options_get_fraction (options, "fps", &n, &d));
  expect_pair (options, "derived-size", 1, 2);
  expect_fraction (options, "derived-fps", 3, 4);
  _g_unsigned_pair_type = pair_type;
  _g_fraction_type = fraction_type;

  expect_pair (options, "size", 640, 480);
  expect_fraction (options, "fps", 30000, 1001);
}

/* The default is stored on every failure of the plain getter (absent key,
 * NULL value pointer, any other type) and the result is the plain
 * getter's. */
TEST_F (OptionsTest, WithDefaultGettersStoreTheDefaultOnEveryFailure)
{
  for (const std::string &key : keys ())
    {
      SCOPED_TRACE (key);
      const char *k = key.c_str ();
      gboolean flag = MARK;
      gint count = MARK;
      guint id = MARK;
      // The default 3 must be stored as it is, not normalised to TRUE. Each default differs from
      // MARK, so a default that was not stored shows as 77.
      EXPECT_EQ (options_get_boolean_with_default (options, k, &flag, 3), key == "flag");
      EXPECT_EQ (flag, key == "flag" ? TRUE : 3);
      EXPECT_EQ (options_get_int_with_default (options, k, &count, -9), key == "count");
      EXPECT_EQ (count, key == "count" ? -5 : -9);
      EXPECT_EQ (options_get_uint_with_default (options, k, &id, 9u), key == "id");
      EXPECT_EQ (id, key == "id" ? 4000000000u : 9u);
    }
}

/* Enumerated options */

class EnumTest : public OptionsTest
{
protected:
  void
  set (const char *key, const char *text)
  {
    g_value_set_string (add (key, G_TYPE_STRING), text);
  }
};

TEST_F (EnumTest, DefaultAppliesOnlyToAnAbsentOption)
{
  set ("b", "b");
  set ("c", "c");
  // With the names a=1 and b=2, "b" gives 2. "c" is a string but matches neither, so the output
  // keeps 77 and the default 7 is not used; the same goes for the int under "count". A NULL value
  // pointer counts as absent.
  struct
  {
    const char *key;
    gint status;
    gint val;
  } cases[] = {
    { "absent", OPTIONS_ENUM_MISSING, 7 },
    { "null", OPTIONS_ENUM_MISSING, 7 },
    { "b", OPTIONS_ENUM_FOUND, 2 },
    { "c", OPTIONS_ENUM_NO_MATCH, MARK },
    { "count", OPTIONS_ENUM_WRONG_TYPE, MARK },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.key);
      gint val = MARK;
      EXPECT_EQ (options_get_enum_with_default (options, c.key, &val, 7,
                                                "a", 1, "b", 2, NULL),
                 c.status);
      EXPECT_EQ (val, c.val);

      val = MARK;
      // The plain getter folds every status other than found into FALSE, and leaves the output
      // alone even when the option is missing.
      EXPECT_EQ (options_get_enum (options, c.key, &val, "a", 1, "b", 2, NULL),
                 c.status == OPTIONS_ENUM_FOUND);
      EXPECT_EQ (val, c.status == OPTIONS_ENUM_FOUND ? 2 : MARK);
    }
}

TEST_F (EnumTest, FirstExactMatchWins)
{
  set ("power", "on");
  set ("mode", "Auto");
  gint val = MARK;
  // "on" is listed twice; the earlier entry wins, giving 1 rather than 2.
  EXPECT_TRUE (options_get_enum (options, "power", &val, "off", 0, "on", 1, "on", 2, NULL));
  EXPECT_EQ (val, 1);

  val = MARK;
  // Matching respects case: "Auto" equals neither "auto" nor "AUTO".
  EXPECT_EQ (options_get_enum_with_default (options, "mode", &val, 7, "auto", 1, "AUTO", 2, NULL),
             OPTIONS_ENUM_NO_MATCH);
  EXPECT_EQ (val, MARK);
}

TEST_F (EnumTest, NullTextMatchesNoName)
{
  gint val = MARK;
  // The list offers the texts a NULL string might be mistaken for: "" and "(null)", which glibc
  // prints for NULL.
  EXPECT_EQ (options_get_enum_with_default (options, "nostring", &val, 7, "", 1, "(null)", 2, NULL),
             OPTIONS_ENUM_NO_MATCH);
  EXPECT_EQ (val, MARK);
}

/* The key and the type are checked before the list is looked at. */
TEST_F (EnumTest, EmptyListStillTellsMissingFromNoMatchAndWrongType)
{
  gint val = MARK;
  EXPECT_FALSE (options_get_enum (options, "name", &val, NULL));
  EXPECT_EQ (options_get_enum_with_default (options, "name", &val, 7, NULL), OPTIONS_ENUM_NO_MATCH);
  EXPECT_EQ (options_get_enum_with_default (options, "flag", &val, 7, NULL), OPTIONS_ENUM_WRONG_TYPE);
  EXPECT_EQ (val, MARK);
  EXPECT_EQ (options_get_enum_with_default (options, "absent", &val, 7, NULL), OPTIONS_ENUM_MISSING);
  EXPECT_EQ (val, 7);
}

TEST_F (EnumTest, EveryNonStringValueIsTheWrongType)
{
  for (const std::string &key : keys ())
    {
      // The two string keys can be matched and the other two count as missing; the remaining 14 of
      // the 18 keys must all be reported as the wrong type.
      if (key == "name" || key == "nostring" || key == "absent" || key == "null")
        continue;
      SCOPED_TRACE (key);
      gint val = MARK;
      EXPECT_EQ (options_get_enum_with_default (options, key.c_str (), &val, 7, "x", 1, NULL),
                 OPTIONS_ENUM_WRONG_TYPE);
      EXPECT_EQ (val, MARK);
    }
}

/* Through the URL option parser */

const OptionsParser handler_parsers[] = {
  { "resolution", "resolution", &url_option_type_unsigned_pair },
  { "fps", "fps", &url_option_type_fraction },
  { "audio", "audio", &url_option_type_boolean },
  { "mode", "mode", &url_option_type_string },
  { "id", "id", &url_option_type_uint },
  { "shift", "shift", &url_option_type_int },
  { NULL, NULL, NULL },
};

// Each test gets its own parser with the six handler options registered, so names taken in one
// test do not carry over to the next.
class QueryTest : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    parser = url_option_parser_new ();
    ASSERT_TRUE (options_register_parser (parser, handler_parsers, NULL));
  }

  void
  TearDown () override
  {
    url_option_parser_free (parser);
  }

  UrlOptionParser *parser = nullptr;
};

TEST_F (QueryTest, HandlerReadsEveryOptionOfItsQuery)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GHashTable) options = url_option_parser_parse (
      parser, "resolution=640x480&fps=30/1&audio=yes&mode=auto&shift=-3", &error);
  // The message is built only when the check fails, so error, NULL after a good parse, is not
  // dereferenced here.
  ASSERT_NE (options, nullptr) << error->message;

  expect_pair (options, "resolution", 640, 480);
  expect_fraction (options, "fps", 30, 1);
  gboolean audio = FALSE;
  EXPECT_TRUE (options_get_boolean (options, "audio", &audio));
  EXPECT_EQ (audio, TRUE);
  g_autofree gchar *mode = NULL;
  EXPECT_TRUE (options_get_string (options, "mode", &mode));
  EXPECT_STREQ (mode, "auto");
  gint mode_value = -1;
  EXPECT_TRUE (options_get_enum (options, "mode", &mode_value, "manual", 0, "auto", 1, NULL));
  EXPECT_EQ (mode_value, 1);
  gint shift = 0;
  EXPECT_TRUE (options_get_int (options, "shift", &shift));
  EXPECT_EQ (shift, -3);
  guint id = 0;
  // The query has no id, so none is in the table: the getter returns FALSE and stores the default
  // 12.
  EXPECT_FALSE (options_get_uint_with_default (options, "id", &id, 12));
  EXPECT_EQ (id, 12u);
}

TEST_F (QueryTest, ParserRefusesEntriesItCannotTake)
{
  static const UrlOptionType no_parse = { "broken", NULL };
  const OptionsParser refused[][2] = {
    { { "mode", "mode", &url_option_type_string }, {} },  /* both taken */
    { { "other", "mode", &url_option_type_string }, {} }, /* name taken */
    { { "mode", "other", &url_option_type_string }, {} }, /* key taken */
    { { NULL, "other", &url_option_type_string }, {} },
    { { "other", "other", NULL }, {} },
    { { "other", "other", &no_parse }, {} },
  };
  for (const auto &table : refused)
    EXPECT_FALSE (options_register_parser (parser, table, NULL));

  /* Registering stopped at the refused entries: nothing was added. */
  g_autoptr (GHashTable) options = url_option_parser_parse (parser, "other=1", NULL);
  ASSERT_NE (options, nullptr);
  // An unknown name is skipped in a query, so "other=1" leaves the table empty only if no refused
  // entry was registered under that name.
  EXPECT_EQ (g_hash_table_size (options), 0u);
}

TEST_F (QueryTest, DecodesAndSkips)
{
  // Pairs are split before they are decoded: %26 and %3D become "&" and "=" inside the value and
  // "+" a space, so "a%26b+c%3D" gives "a&b c=". Names respect case, unknown ones are skipped, the
  // last of a repeated name counts, and a NULL or empty query gives an empty table, not an error.
  const struct
  {
    const char *query;
    const char *mode; /* NULL: no mode option in the table */
    guint size;
  } cases[] = {
    { NULL, NULL, 0 },
    { "", NULL, 0 },
    { "unknown=1&Mode=x", NULL, 0 },
    { "mode=a%26b+c%3D", "a&b c=", 1 },
    { "mode=first&mode=last", "last", 1 },
    { "mode=&audio=OFF", "", 2 },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.query != NULL ? c.query : "(null)");
      g_autoptr (GError) error = NULL;
      g_autoptr (GHashTable) options = url_option_parser_parse (parser, c.query, &error);
      ASSERT_NE (options, nullptr) << error->message;
      EXPECT_EQ (g_hash_table_size (options), c.size);
      // Starts as NULL, and EXPECT_STREQ takes two NULL pointers as equal, so the rows without a
      // mode option pass only if the getter left it alone.
      g_autofree gchar *mode = NULL;
      EXPECT_EQ (options_get_string (options, "mode", &mode), c.mode != NULL);
      EXPECT_STREQ (mode, c.mode);
    }
}

TEST_F (QueryTest, ReadsTheShortAndExtremeForms)
{
  // "fps=-25" without a denominator means -25/1. In "0x4294967295" the x separates the pair 0 and
  // 4294967295; it is not a hexadecimal number. The id and shift values are the outer limits of
  // their types.
  g_autoptr (GHashTable) options = url_option_parser_parse (
      parser, "fps=-25&id=4294967295&shift=-2147483648&audio=On&resolution=0x4294967295", NULL);
  ASSERT_NE (options, nullptr);
  expect_fraction (options, "fps", -25, 1);
  expect_pair (options, "resolution", 0, G_MAXUINT);
  guint id = 0;
  EXPECT_TRUE (options_get_uint (options, "id", &id));
  EXPECT_EQ (id, G_MAXUINT);
  gint shift = 0;
  EXPECT_TRUE (options_get_int (options, "shift", &shift));
  EXPECT_EQ (shift, G_MININT);
  gboolean audio = FALSE;
  EXPECT_TRUE (options_get_boolean (options, "audio", &audio));
  EXPECT_EQ (audio, TRUE);
}

/* A malformed query, or a value of a known option that does not parse,
 * fails the whole parse with an error naming the option. */
TEST_F (QueryTest, MalformedQueriesFailClearly)
{
  // Query errors concern the text as a whole: bad or cut-off escapes, bytes that are not UTF-8,
  // %00, a missing "=", an empty pair. They count even in an unknown option, as "unknown=%ZZ"
  // shows. Value errors concern one known option: 4294967296 and 2147483648 are one past their
  // limits, a denominator must be positive, and a leading space or hexadecimal is refused.
  const struct
  {
    const char *query;
    gint code;
    const char *names; /* what the message must contain */
  } cases[] = {
    { "mode=%ZZ", URL_OPTION_PARSER_ERROR_QUERY, "Malformed query" },
    { "mode=abc%2", URL_OPTION_PARSER_ERROR_QUERY, "Malformed query" },
    { "mode=%E9t%E9", URL_OPTION_PARSER_ERROR_QUERY, "Malformed query" },
    { "mode=a%00b", URL_OPTION_PARSER_ERROR_QUERY, "Malformed query" },
    { "unknown=%ZZ&mode=auto", URL_OPTION_PARSER_ERROR_QUERY, "Malformed query" },
    { "mode", URL_OPTION_PARSER_ERROR_QUERY, "Malformed query" },
    { "mode=auto&&audio=yes", URL_OPTION_PARSER_ERROR_QUERY, "Malformed query" },
    { "audio=maybe", URL_OPTION_PARSER_ERROR_VALUE, "'audio'" },
    { "audio=", URL_OPTION_PARSER_ERROR_VALUE, "'audio'" },
    { "fps=30/0", URL_OPTION_PARSER_ERROR_VALUE, "'fps'" },
    { "fps=30/-1", URL_OPTION_PARSER_ERROR_VALUE, "'fps'" },
    { "fps=30/", URL_OPTION_PARSER_ERROR_VALUE, "'fps'" },
    { "fps=1.5", URL_OPTION_PARSER_ERROR_VALUE, "'fps'" },
    { "resolution=640", URL_OPTION_PARSER_ERROR_VALUE, "'resolution'" },
    { "resolution=640x480x2", URL_OPTION_PARSER_ERROR_VALUE, "'resolution'" },
    { "resolution=-640x480", URL_OPTION_PARSER_ERROR_VALUE, "'resolution'" },
    { "id=-1", URL_OPTION_PARSER_ERROR_VALUE, "'id'" },
    { "id=4294967296", URL_OPTION_PARSER_ERROR_VALUE, "'id'" },
    { "id= 1", URL_OPTION_PARSER_ERROR_VALUE, "'id'" },
    { "shift=2147483648", URL_OPTION_PARSER_ERROR_VALUE, "'shift'" },
    { "mode=auto&shift=0x10", URL_OPTION_PARSER_ERROR_VALUE, "'shift'" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.query);
      g_autoptr (GError) error = NULL;
      EXPECT_EQ (url_option_parser_parse (parser, c.query, &error), nullptr);
      // Must be an ASSERT: the lines below read error->message.
      ASSERT_NE (error, nullptr);
      EXPECT_TRUE (g_error_matches (error, URL_OPTION_PARSER_ERROR, c.code));
      EXPECT_NE (std::string (error->message).find (c.names), std::string::npos)
          << error->message;
    }
}

} // namespace
