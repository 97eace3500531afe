/* Registration, checked at the platform boundary: this executable defines
 * url_option_parser_add_option itself, so libtarven's calls land here
 * instead of in the URL option parser (stand-in or real, so no header of
 * either is included). */
#include "tarven-options.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "log-capture.h"

namespace {

using AddCall = std::tuple<gpointer, gconstpointer, gconstpointer,
                           gconstpointer, gpointer>;

std::vector<AddCall> calls;
/* 1-based number of the call to refuse; 0 accepts all. */
size_t refuse_call = 0;

} // namespace

extern "C" gboolean
url_option_parser_add_option (gpointer context, gconstpointer first,
                              gconstpointer second, gconstpointer third,
                              gpointer user_data)
{
  calls.emplace_back (context, first, second, third, user_data);
  return calls.size () != refuse_call;
}

namespace {

/* Distinct addresses standing for the values the library hands on
 * without interpreting them. */
char context_mark, user_data_mark, values[16];

class RegisterTest : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    calls.clear ();
    refuse_call = 0;
    log_capture_start ();
  }

  void
  TearDown () override
  {
    EXPECT_TRUE (log_capture_take ().empty ());
  }
};

TEST_F (RegisterTest, HandsOnEveryEntryInOrderUpToTheEndEntry)
{
  /* Only second ends the table: entries with NULL first and third are
   * still offered, and the end entry's other fields are ignored. */
  const OptionsParser parsers[] = {
    { &values[0], &values[1], &values[2] },
    { NULL, &values[3], NULL },
    { &values[4], &values[5], &values[6] },
    { &values[7], NULL, &values[8] },
    { &values[9], &values[10], &values[11] },
  };

  EXPECT_TRUE (options_register_parser (&context_mark, parsers, &user_data_mark));

  std::vector<AddCall> expected = {
    { &context_mark, &values[0], &values[1], &values[2], &user_data_mark },
    { &context_mark, NULL, &values[3], NULL, &user_data_mark },
    { &context_mark, &values[4], &values[5], &values[6], &user_data_mark },
  };
  EXPECT_EQ (calls, expected);
}

TEST_F (RegisterTest, EndEntryAloneMakesNoCall)
{
  const OptionsParser parsers[] = { { &values[0], NULL, &values[1] } };
  EXPECT_TRUE (options_register_parser (&context_mark, parsers, NULL));
  EXPECT_TRUE (calls.empty ());
}

TEST_F (RegisterTest, StopsAtTheFirstRefusal)
{
  const OptionsParser parsers[] = {
    { "a", "a", NULL }, { "b", "b", NULL }, { "c", "c", NULL },
    { "d", "d", NULL }, { NULL, NULL, NULL },
  };
  refuse_call = 3;

  EXPECT_FALSE (options_register_parser (&context_mark, parsers, NULL));
  ASSERT_EQ (calls.size (), 3u);
  EXPECT_EQ (std::get<2> (calls[2]), parsers[2].second);
}

TEST_F (RegisterTest, NullArgumentsDrawOneWarningAndNoCall)
{
  const OptionsParser parsers[] = { { "a", "a", NULL }, { NULL, NULL, NULL } };
  const struct
  {
    gpointer context;
    const OptionsParser *parsers;
    const char *expression;
  } cases[] = {
    { NULL, parsers, "context != NULL" },
    { &context_mark, NULL, "parsers != NULL" },
    { NULL, NULL, "context != NULL" },
  };

  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.expression);
      EXPECT_FALSE (options_register_parser (c.context, c.parsers, NULL));
      std::vector<LogRecord> records = log_capture_take ();
      ASSERT_EQ (records.size (), 1u);
      EXPECT_EQ (records[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL);
      EXPECT_EQ (records[0].message, std::string ("options_register_parser: assertion '")
                                         + c.expression + "' failed");
    }
  EXPECT_TRUE (calls.empty ());
}

/* Handlers lay out their parser tables with their own compilers: an entry
 * is three pointer words without padding (12 bytes on 32-bit ARM). */
TEST (OptionsParserLayout, IsThreePointerWords)
{
  EXPECT_EQ (sizeof (OptionsParser), 3 * sizeof (gpointer));
  EXPECT_EQ (offsetof (OptionsParser, second), sizeof (gpointer));
  EXPECT_EQ (offsetof (OptionsParser, third), 2 * sizeof (gpointer));
}

} // namespace
