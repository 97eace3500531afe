/* The audit-log stand-in: one readable line per record, in its file or on
 * standard error, and libtarven's records reaching it. */
#include "tarven-log.h"

#include <zqauditlog.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

class AuditStandIn : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    // A fresh directory per test keeps records from one test out of another's file; the log itself
    // is not created here.
    dir = g_dir_make_tmp ("tarven-audit-XXXXXX", NULL);
    ASSERT_NE (dir, nullptr);
    path = std::string (dir) + "/audit.log";
  }

  void
  TearDown () override
  {
    // The variable is process-wide, so it would otherwise still name this test's file in the next
    // test. The file goes before the directory because g_rmdir removes only empty directories.
    g_unsetenv ("ZQ_AUDIT_LOG_FILE");
    g_remove (path.c_str ());
    g_rmdir (dir);
    g_free (dir);
  }

  // Passing the size keeps any NUL bytes in the result; a failed read fails the test and yields an
  // empty string.
  std::string
  contents ()
  {
    g_autofree gchar *text = NULL;
    gsize size = 0;
    EXPECT_TRUE (g_file_get_contents (path.c_str (), &text, &size, NULL));
    return std::string (text != NULL ? text : "", size);
  }

  gchar *dir = nullptr;
  std::string path;
};

TEST_F (AuditStandIn, AppendsOneLinePerRecordToItsFile)
{
  // Existing text shows that records are appended rather than replacing the file.
  ASSERT_TRUE (g_file_set_contents (path.c_str (), "earlier\n", -1, NULL));
  g_setenv ("ZQ_AUDIT_LOG_FILE", path.c_str (), TRUE);

  EXPECT_EQ (zq_audit_net_v2 (6, "alice", "10.0.0.7", 554, "Started streaming",
                              "Id:1,Proto:RTSP,Media:VIDEO,UserAgent:ua"), 0);
  /* A client's text cannot split a record or fake the next one. */
  EXPECT_EQ (zq_audit_net_v2 (1, "", NULL, 65535, "e",
                              "a\nb\"c\\d\te caf\xc3\xa9 \xff %s"), 0);
  log_audit_active_streams (3);

  // An empty user prints as "" but a NULL remote as a bare -. Newline, quote, backslash and tab
  // become \x0a, \x22, \x5c and \x09, while bytes from 0x80 up and %s pass through unchanged.
  EXPECT_EQ (contents (),
             "earlier\n"
             "audit 6: user=\"alice\" remote=\"10.0.0.7\" port=554 event=\"Started streaming\""
             " details=\"Id:1,Proto:RTSP,Media:VIDEO,UserAgent:ua\"\n"
             "audit 1: user=\"\" remote=- port=65535 event=\"e\""
             " details=\"a\\x0ab\\x22c\\x5cd\\x09e caf\xc3\xa9 \xff %s\"\n"
             "audit 6: user=- remote=- port=0 event=\"Number of current active streams\""
             " details=\"3\"\n");
}

TEST_F (AuditStandIn, WritesToStandardErrorWithoutAFile)
{
  g_unsetenv ("ZQ_AUDIT_LOG_FILE");
  FILE *err = tmpfile ();
  // Flushing first sends pending text to the real standard error, not the capture file.
  fflush (stderr);
  int saved = dup (STDERR_FILENO);
  dup2 (fileno (err), STDERR_FILENO);
  int result = zq_audit_net_v2 (6, "u", "h", 1, "e", "d");
  dup2 (saved, STDERR_FILENO);
  close (saved);

  EXPECT_EQ (result, 0);
  char line[128] = "";
  // Both descriptors share one file offset, which the write left after the record.
  rewind (err);
  EXPECT_NE (fgets (line, sizeof line, err), nullptr);
  EXPECT_STREQ (line, "audit 6: user=\"u\" remote=\"h\" port=1 event=\"e\" details=\"d\"\n");
  fclose (err);
}

TEST_F (AuditStandIn, ReportsAFileItCannotWrite)
{
  // A directory cannot be opened for writing, so the call must return -1.
  g_setenv ("ZQ_AUDIT_LOG_FILE", dir, TRUE);
  EXPECT_EQ (zq_audit_net_v2 (6, "u", "h", 1, "e", "d"), -1);
}

} // namespace
