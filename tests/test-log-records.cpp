/* The access and audit records, captured at the platform boundary: this
 * program defines the system-log and audit functions itself, and the
 * dynamic linker binds libtarven's calls to these definitions. */
#include "tarven-log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "log-capture.h"

namespace {

// The texts are held as copies, so a record can still be checked after the library call has
// returned and its buffers may be gone.
struct SyslogCall
{
  int priority;
  std::string format;
  std::string argument; /* the first argument, when the format is "%s" */
};

struct AuditCall
{
  int category;
  // NULL and "" stay apart here: a NULL pointer is recorded as nullopt, an empty text as a present
  // empty string.
  std::optional<std::string> user, remote_addr;
  unsigned port;
  std::string event, details;
};

// Globals, because the C functions below get no pointer through which a test could pass its own
// store. They outlive each test, so SetUp empties them.
std::vector<SyslogCall> syslog_calls;
std::vector<AuditCall> audit_calls;

void
record_syslog (int priority, const char *format, va_list args)
{
  SyslogCall call{ priority, format, {} };
  /* Only read an argument the format really asks for. */
  if (call.format == "%s")
    call.argument = va_arg (args, const char *);
  syslog_calls.push_back (call);
}

// Building a std::string from NULL is undefined, so pointers that may be NULL go through here.
std::optional<std::string>
copy (const char *text)
{
  return text != NULL ? std::optional<std::string> (text) : std::nullopt;
}

} // namespace

/* <syslog.h> is left out: under _FORTIFY_SOURCE it turns syslog into an
 * inline wrapper, and the library's calls then go to __syslog_chk. */
extern "C" void
syslog (int priority, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  record_syslog (priority, format, args);
  va_end (args);
}

// The unnamed int is the fortify flag that glibc places between priority and format. It is
// dropped, so a call is recorded the same way by whichever entry point it arrives.
extern "C" void
__syslog_chk (int priority, int, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  record_syslog (priority, format, args);
  va_end (args);
}

extern "C" int
zq_audit_net_v2 (int category, const char *user, const char *remote_addr,
                 unsigned short port, const char *event, const char *details)
{
  audit_calls.push_back ({ category, copy (user), copy (remote_addr), port,
                           event, details });
  return 0;
}

namespace {

// The facility LOG_AUTHPRIV (10 << 3 = 80) plus the severity LOG_NOTICE (5), written as a number
// since <syslog.h> is not included.
const int LOG_AUTHPRIV_NOTICE = 85;

class LogRecords : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    syslog_calls.clear ();
    audit_calls.clear ();
    log_capture_start ();
  }

  /* The one access line written since the last call. */
  std::string
  access_line ()
  {
    EXPECT_EQ (syslog_calls.size (), 1u);
    // EXPECT_EQ records a failure but carries on, and the ASSERT macros cannot be used in a
    // function that returns a value, so this check keeps [0] from reading an empty vector.
    if (syslog_calls.size () != 1)
      return "";
    SyslogCall call = syslog_calls[0];
    syslog_calls.clear ();
    EXPECT_EQ (call.priority, LOG_AUTHPRIV_NOTICE);
    // The line must travel as the argument of "%s"; used as the format itself, a protocol such as
    // "%s%n" would be interpreted.
    EXPECT_EQ (call.format, "%s");
    return call.argument;
  }

  /* The one audit record handed on since the last call. */
  AuditCall
  audit_record ()
  {
    EXPECT_EQ (audit_calls.size (), 1u);
    if (audit_calls.size () != 1)
      return {};
    AuditCall call = audit_calls[0];
    audit_calls.clear ();
    EXPECT_EQ (call.category, 6);
    return call;
  }

  // Checks that a refused call logged one critical message in the form g_return_if_fail gives it,
  // and reached neither system function. An ASSERT failure leaves only this helper, not the
  // calling test.
  void
  expect_only_warning (const char *function, const char *expression)
  {
    std::vector<LogRecord> records = log_capture_take ();
    ASSERT_EQ (records.size (), 1u);
    EXPECT_EQ (records[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ (records[0].message,
               std::string (function) + ": assertion '" + expression + "' failed");
    EXPECT_TRUE (syslog_calls.empty ());
    EXPECT_TRUE (audit_calls.empty ());
  }
};

// 6147 bytes. The closing "end" would be missing if a fixed-size buffer cut the text short.
const std::string LONG_TEXT = std::string (6 * 1024, 'L') + "end";

// Any non-zero created counts as TRUE (2 and -1 give "created"), and the port is printed as the
// signed number it is, even outside 0 to 65535.
TEST_F (LogRecords, AccessLine)
{
  struct Case
  {
    const char *name;
    const char *protocol, *mime;
    gboolean created;
    const char *remote_addr;
    gint port;
    std::string line;
  } cases[] = {
    { "created", "RTSP", "video/mp4", TRUE, "10.0.0.7", 554,
      "RTSP video/mp4 session created from 10.0.0.7:554" },
    { "terminated", "HTTP", "audio/aac", FALSE, "::1", 8080,
      "HTTP audio/aac session terminated from ::1:8080" },
    { "created 2", "RTSP", "video/mp4", 2, "10.0.0.7", 0,
      "RTSP video/mp4 session created from 10.0.0.7:0" },
    { "created -1", "RTSP", "video/mp4", -1, "h", -1, "RTSP video/mp4 session created from h:-1" },
    { "port above 16 bits", "RTSP", "video/mp4", FALSE, "h", 70000,
      "RTSP video/mp4 session terminated from h:70000" },
    { "empty texts", "", "", FALSE, "", G_MININT, "  session terminated from :-2147483648" },
    { "percent signs", "%s%n", "100%", TRUE, "%d", 1, "%s%n 100% session created from %d:1" },
    { "not UTF-8", "RTSP", "caf\xe9\xff", TRUE, "\xfe", 1,
      "RTSP caf\xe9\xff session created from \xfe:1" },
    { "long", "RTSP", LONG_TEXT.c_str (), TRUE, "h", 1,
      "RTSP " + LONG_TEXT + " session created from h:1" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      log_access (c.protocol, c.mime, c.created, c.remote_addr, c.port);
      EXPECT_EQ (access_line (), c.line);
    }
  EXPECT_TRUE (audit_calls.empty ());
  EXPECT_TRUE (log_capture_take ().empty ());
}

// Each call supplies one more text than the last, which fixes the order of the checks: protocol,
// mime, remote_addr. With several NULLs only the first is reported.
TEST_F (LogRecords, AccessLineNeedsItsTexts)
{
  log_access (NULL, NULL, TRUE, NULL, 1);
  expect_only_warning ("log_access", "protocol != NULL");
  log_access ("RTSP", NULL, TRUE, NULL, 1);
  expect_only_warning ("log_access", "mime != NULL");
  log_access ("RTSP", "video/mp4", TRUE, NULL, 1);
  expect_only_warning ("log_access", "remote_addr != NULL");
}

TEST_F (LogRecords, StreamAuditRecord)
{
  log_audit_access (12, "RTSP", TRUE, "10.0.0.7", 554, "player/1.0", "alice", TRUE, TRUE);
  AuditCall call = audit_record ();
  EXPECT_EQ (call.user, "alice");
  EXPECT_EQ (call.remote_addr, "10.0.0.7");
  EXPECT_EQ (call.port, 554u);
  EXPECT_EQ (call.event, "Started streaming");
  EXPECT_EQ (call.details, "Id:12,Proto:RTSP,Media:AUDIO+VIDEO,UserAgent:player/1.0");

  // Media lists what is on, joined by "+", and stays empty when both flags are FALSE. Flags count
  // by being non-zero, so 7 means AUDIO. G_MAXUINT must appear as 4294967295, not as -1.
  struct Case
  {
    guint id;
    gboolean started, audio, video;
    const char *event, *details;
  } cases[] = {
    { 0, FALSE, FALSE, FALSE, "Stopped streaming", "Id:0,Proto:RTSP,Media:,UserAgent:ua" },
    { 1, 2, FALSE, TRUE, "Started streaming", "Id:1,Proto:RTSP,Media:VIDEO,UserAgent:ua" },
    { 2, -1, 7, FALSE, "Started streaming", "Id:2,Proto:RTSP,Media:AUDIO,UserAgent:ua" },
    { G_MAXUINT, FALSE, -1, 2, "Stopped streaming",
      "Id:4294967295,Proto:RTSP,Media:AUDIO+VIDEO,UserAgent:ua" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.details);
      log_audit_access (c.id, "RTSP", c.started, "h", 1, "ua", "", c.audio, c.video);
      call = audit_record ();
      EXPECT_EQ (call.user, "");
      EXPECT_EQ (call.event, c.event);
      EXPECT_EQ (call.details, c.details);
    }
  EXPECT_TRUE (syslog_calls.empty ());
  EXPECT_TRUE (log_capture_take ().empty ());
}

// The audit function takes an unsigned short, so a plain conversion would turn 65537 and -65535
// into port 1. Expecting 0 for both shows that the range is checked before the value is narrowed.
TEST_F (LogRecords, AuditPortOutsideItsRangeIsRecordedAsNone)
{
  struct Case
  {
    gint port;
    unsigned recorded;
  } cases[] = {
    { 0, 0 }, { 1, 1 }, { 554, 554 }, { 65535, 65535 },
    { 65536, 0 }, { 65537, 0 }, { -1, 0 }, { -65535, 0 }, { G_MAXINT, 0 }, { G_MININT, 0 },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.port);
      log_audit_access (1, "RTSP", TRUE, "h", c.port, "ua", "u", TRUE, FALSE);
      EXPECT_EQ (audit_record ().port, c.recorded);
    }
}

TEST_F (LogRecords, AuditTextsArePassedOnAsTheyAre)
{
  log_audit_access (3, "%s%n", TRUE, "%d\xff", 9, LONG_TEXT.c_str (), "caf\xe9 %s", FALSE, TRUE);
  AuditCall call = audit_record ();
  EXPECT_EQ (call.user, "caf\xe9 %s");
  EXPECT_EQ (call.remote_addr, "%d\xff");
  EXPECT_EQ (call.details, "Id:3,Proto:%s%n,Media:VIDEO,UserAgent:" + LONG_TEXT);
  EXPECT_TRUE (log_capture_take ().empty ());
}

// The checks run in the order protocol, remote_addr, user_agent, user. A NULL user is refused
// although an empty one is accepted above.
TEST_F (LogRecords, StreamAuditRecordNeedsItsTexts)
{
  log_audit_access (1, NULL, TRUE, NULL, 1, NULL, NULL, TRUE, TRUE);
  expect_only_warning ("log_audit_access", "protocol != NULL");
  log_audit_access (1, "RTSP", TRUE, NULL, 1, NULL, NULL, TRUE, TRUE);
  expect_only_warning ("log_audit_access", "remote_addr != NULL");
  log_audit_access (1, "RTSP", TRUE, "h", 1, NULL, NULL, TRUE, TRUE);
  expect_only_warning ("log_audit_access", "user_agent != NULL");
  log_audit_access (1, "RTSP", TRUE, "h", 1, "ua", NULL, TRUE, TRUE);
  expect_only_warning ("log_audit_access", "user != NULL");
}

// This record has no client: user and remote_addr arrive as NULL, the port as 0. The details text
// is the count alone in unsigned decimal.
TEST_F (LogRecords, ActiveStreamsRecord)
{
  for (guint count : { 0u, 7u, G_MAXUINT })
    {
      SCOPED_TRACE (count);
      log_audit_active_streams (count);
      AuditCall call = audit_record ();
      EXPECT_EQ (call.user, std::nullopt);
      EXPECT_EQ (call.remote_addr, std::nullopt);
      EXPECT_EQ (call.port, 0u);
      EXPECT_EQ (call.event, "Number of current active streams");
      EXPECT_EQ (call.details, std::to_string (count));
    }
  EXPECT_TRUE (syslog_calls.empty ());
}

} // namespace
