/*
 * Checks the configuration store through its public calls: loading two key files, typed reads,
 * failures and reloads of the audio file. The fixture writes fresh files into a temporary folder
 * for each test and starts the log capture, so a test can compare what a call returned with what
 * it logged. Taking the records also empties the list, so a check covers just what was logged
 * since the previous take, and the order of calls and checks matters. The last test runs reads and
 * reloads on several threads at once.
 */
#include "tarven-conf.h"
#include "tarven-error.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log-capture.h"

namespace {

// In the file codec is written aac\tlc with a backslash and a t, which a string read turns into a
// tab. The value of broken is neither an integer nor a boolean, so both typed reads must refuse
// it.
const char AUDIO[] =
    "# audio settings\n"
    "[audio]\n"
    "enabled=true\n"
    "volume=42\n"
    "codec=aac\\tlc\n"
    "broken=maybe\n"
    "[mixer]\n"
    "channels=2\n";

const char STATIC[] =
    "[device]\n"
    "streams=4\n"
    "rtsp=false\n";

class ConfTest : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    dir = g_dir_make_tmp ("tarven-conf-XXXXXX", NULL);
    ASSERT_NE (dir, nullptr);
    audio = write ("audio.conf", AUDIO);
    statik = write ("static.conf", STATIC);
    // Comes last, so the records of an earlier test and of the setup itself are dropped before the
    // test body runs.
    log_capture_start ();
  }

  void
  TearDown () override
  {
    // Empties the folder by listing it, so a test may leave extra files without registering them;
    // g_rmdir refuses a folder that still has entries.
    g_autoptr (GDir) d = g_dir_open (dir, 0, NULL);
    const gchar *name;
    while (d != NULL && (name = g_dir_read_name (d)) != NULL)
      {
        g_autofree gchar *path = g_build_filename (dir, name, NULL);
        g_remove (path);
      }
    g_rmdir (dir);
    g_free (dir);
  }

  std::string
  write (const char *name, const std::string &contents)
  {
    // The returned std::string is built as a copy before g_autofree releases this buffer.
    g_autofree gchar *path = g_build_filename (dir, name, NULL);
    // The size is passed instead of -1 so that contents with NUL bytes are written in full.
    EXPECT_TRUE (g_file_set_contents (path, contents.data (),
                                      (gssize) contents.size (), NULL));
    return path;
  }

  /* Replaces a file the way a configuration tool should: a complete new
   * file renamed over the old one. */
  void
  replace (const std::string &path, const std::string &contents)
  {
    // The new file lies beside the old one, so the rename stays within one filesystem, and whoever
    // opens the path meanwhile finds either the old contents or the new.
    std::string tmp = path + ".new";
    ASSERT_TRUE (g_file_set_contents (tmp.c_str (), contents.data (),
                                      (gssize) contents.size (), NULL));
    ASSERT_EQ (g_rename (tmp.c_str (), path.c_str ()), 0);
  }

  // Owned by the fixture: allocated in SetUp and freed in TearDown, after the folder has been
  // removed by this name.
  gchar *dir = nullptr;
  std::string audio;
  std::string statik;
};

/* Writes @contents (NUL bytes included) in place, as an editor would. */
void
overwrite (const std::string &path, const std::string &contents)
{
  ASSERT_TRUE (g_file_set_contents (path.c_str (), contents.data (),
                                    (gssize) contents.size (), NULL));
}

/* About 4 MB of good groups, then @tail. */
std::string
megabytes_then (const std::string &tail)
{
  std::string contents;
  // A group with a five-digit number takes 132 bytes, so the loop passes 4 MiB after some 31,900
  // groups. The test that reads group30000 relies on that count.
  for (int i = 0; contents.size () < (4u << 20); i++)
    contents += "[group" + std::to_string (i) + "]\nnumber=" + std::to_string (i)
                + "\ntext=" + std::string (100, 'x') + "\n";
  return contents + tail;
}

// Takes all pending records and requires exactly one, so it also proves that nothing else was
// logged since the last take. The expected text has the form GLib gives a failed g_return_if_fail
// check: function name, then the expression.
void
expect_one_critical (const char *function, const char *expression)
{
  std::vector<LogRecord> records = log_capture_take ();
  // A fatal assertion leaves this helper at once, so records[0] is not touched when the list is
  // empty. The calling test carries on.
  ASSERT_EQ (records.size (), 1u);
  // The mask drops flag bits such as the fatal one and compares the level alone.
  EXPECT_EQ (records[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ (records[0].message, std::string (function) + ": assertion '"
                                     + expression + "' failed");
}

// Error domains are compared as numbers, so g_error_matches can work only if repeated calls give
// the same nonzero quark.
TEST (ErrorDomain, IsOneStableQuark)
{
  GQuark quark = tarven_error_quark ();
  EXPECT_NE (quark, 0u);
  EXPECT_EQ (tarven_error_quark (), quark);
  EXPECT_EQ (TARVEN_ERROR, quark);
  EXPECT_STREQ (g_quark_to_string (quark), "g-tarven-error-quark");
}

TEST_F (ConfTest, ReadsBothFiles)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = conf_new (audio.c_str (), statik.c_str (), &error);
  ASSERT_NE (conf, nullptr);
  ASSERT_EQ (error, nullptr);

  gboolean flag = FALSE;
  gint number = 0;
  EXPECT_TRUE (conf_audio_read_boolean (conf, "audio", "enabled", &flag, &error));
  EXPECT_TRUE (flag);
  EXPECT_TRUE (conf_audio_read_int (conf, "audio", "volume", &number, &error));
  EXPECT_EQ (number, 42);
  g_autofree gchar *codec = conf_audio_read_string (conf, "audio", "codec", &error);
  EXPECT_STREQ (codec, "aac\tlc");
  EXPECT_TRUE (conf_static_read_int (conf, "device", "streams", &number, &error));
  EXPECT_EQ (number, 4);
  // Set to TRUE first, so the FALSE expected from rtsp=false must have been written by the read.
  flag = TRUE;
  EXPECT_TRUE (conf_static_read_boolean (conf, "device", "rtsp", &flag, &error));
  EXPECT_FALSE (flag);
  // All the reads above share this error location, so one check at the end shows that none of them
  // reported an error.
  EXPECT_EQ (error, nullptr);
  EXPECT_TRUE (log_capture_take ().empty ());
}

TEST_F (ConfTest, FailedReadsReportKeyFileErrorsAndKeepValue)
{
  g_autoptr (Conf) conf = conf_new (audio.c_str (), statik.c_str (), NULL);
  ASSERT_NE (conf, nullptr);

  struct Case
  {
    const char *group, *key;
    GKeyFileError code;
  } cases[] = {
    { "nope", "volume", G_KEY_FILE_ERROR_GROUP_NOT_FOUND },
    { "audio", "nope", G_KEY_FILE_ERROR_KEY_NOT_FOUND },
    { "audio", "broken", G_KEY_FILE_ERROR_INVALID_VALUE },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (std::string (c.group) + "/" + c.key);
      // The 7 is in neither file and is neither TRUE nor FALSE, so any write to the output by a
      // failed read would show.
      gint number = 7;
      gboolean flag = 7;
      // Declared inside the loop so that each case starts with NULL locations; GLib does not allow
      // an error to be set over an existing one.
      g_autoptr (GError) int_error = NULL;
      g_autoptr (GError) bool_error = NULL;
      EXPECT_FALSE (conf_audio_read_int (conf, c.group, c.key, &number, &int_error));
      EXPECT_FALSE (conf_audio_read_boolean (conf, c.group, c.key, &flag, &bool_error));
      EXPECT_EQ (number, 7);
      EXPECT_EQ (flag, 7);
      EXPECT_TRUE (g_error_matches (int_error, G_KEY_FILE_ERROR, c.code));
      EXPECT_TRUE (g_error_matches (bool_error, G_KEY_FILE_ERROR, c.code));
      /* With no error location the failure is silent. */
      EXPECT_FALSE (conf_audio_read_int (conf, c.group, c.key, &number, NULL));
    }

  g_autoptr (GError) error = NULL;
  EXPECT_EQ (conf_audio_read_string (conf, "audio", "nope", &error), nullptr);
  EXPECT_TRUE (g_error_matches (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND));
  EXPECT_TRUE (log_capture_take ().empty ());
}

// The length 23 counts 18 bytes of text, then the NUL and the four bytes after it, so the file
// really contains them. The load must still succeed, and the bad byte in name must not spoil the
// read of n from the same group.
TEST_F (ConfTest, InvalidUtf8IsRefusedWhenRead)
{
  /* GLib's loader takes any bytes; the string read refuses invalid UTF-8. */
  std::string latin1 = write ("latin1.conf", std::string ("[a]\nname=caf\xe9\nn=1\n\0junk", 23));
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = conf_new (latin1.c_str (), NULL, &error);
  ASSERT_NE (conf, nullptr) << error->message;
  EXPECT_EQ (conf_audio_read_string (conf, "a", "name", &error), nullptr);
  EXPECT_TRUE (g_error_matches (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING));
  gint n = 0;
  // Passes NULL because error still holds the encoding error from the string read.
  EXPECT_TRUE (conf_audio_read_int (conf, "a", "n", &n, NULL));
  EXPECT_EQ (n, 1);
}

TEST_F (ConfTest, NewFailsOnBadFiles)
{
  std::string missing = std::string (dir) + "/missing.conf";
  std::string malformed = write ("malformed.conf", "[a]\nkey=1\nnot a pair\n");

  // A null pointer means something different in each column: a null audio_path is handed on as
  // NULL, for no audio file, while a null static_path is replaced by the temporary folder, which
  // GLib refuses with a parse error because it is not a regular file.
  struct Case
  {
    const char *name;
    const std::string *audio_path, *static_path;
    GQuark domain;
    gint code;
  } cases[] = {
    { "missing audio", &missing, &statik, G_FILE_ERROR, G_FILE_ERROR_NOENT },
    { "missing static", &audio, &missing, G_FILE_ERROR, G_FILE_ERROR_NOENT },
    { "malformed", &malformed, nullptr, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE },
    { "directory", nullptr, nullptr, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      g_autoptr (GError) error = NULL;
      const char *audio_path = c.audio_path ? c.audio_path->c_str () : nullptr;
      const char *static_path = c.static_path ? c.static_path->c_str () : dir;
      EXPECT_EQ (conf_new (audio_path, static_path, &error), nullptr);
      EXPECT_TRUE (g_error_matches (error, c.domain, c.code))
          << (error ? error->message : "no error");
    }
}

TEST_F (ConfTest, ObjectWithoutFilesAnswersEveryRead)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (Conf) conf = conf_new (NULL, NULL, &error);
  ASSERT_NE (conf, nullptr);

  gboolean flag = 7;
  gint number = 7;
  // Audio and static reads must name the same helper in their warning. The failed precondition
  // returns before any output is written, so flag, number and error are checked once, after all
  // the reads.
  EXPECT_FALSE (conf_audio_read_boolean (conf, "g", "k", &flag, &error));
  expect_one_critical ("read_boolean_unlocked", "key_file != NULL");
  EXPECT_FALSE (conf_static_read_boolean (conf, "g", "k", &flag, &error));
  expect_one_critical ("read_boolean_unlocked", "key_file != NULL");
  EXPECT_FALSE (conf_audio_read_int (conf, "g", "k", &number, &error));
  expect_one_critical ("read_int_unlocked", "key_file != NULL");
  EXPECT_FALSE (conf_static_read_int (conf, "g", "k", &number, &error));
  expect_one_critical ("read_int_unlocked", "key_file != NULL");
  EXPECT_EQ (conf_audio_read_string (conf, "g", "k", &error), nullptr);
  expect_one_critical ("read_string_unlocked", "key_file != NULL");
  EXPECT_EQ (flag, 7);
  EXPECT_EQ (number, 7);
  EXPECT_EQ (error, nullptr);

  // The reload has a check of its own on the audio key file, so the warning names
  // conf_audio_update and not one of the read helpers.
  conf_audio_update (conf);
  expect_one_critical ("conf_audio_update", "conf->audio_key_file != NULL");
}

TEST_F (ConfTest, NullArgumentsDrawOneWarningInOrder)
{
  g_autoptr (Conf) conf = conf_new (audio.c_str (), statik.c_str (), NULL);
  ASSERT_NE (conf, nullptr);
  gboolean flag = 7;
  gint number = 7;
  g_autoptr (GError) error = NULL;

  // All three arguments are NULL, yet only group is reported: the first failed check returns, so
  // one call draws one warning.
  EXPECT_FALSE (conf_audio_read_boolean (conf, NULL, NULL, NULL, &error));
  expect_one_critical ("read_boolean_unlocked", "group != NULL");
  EXPECT_FALSE (conf_static_read_boolean (conf, "device", NULL, &flag, &error));
  expect_one_critical ("read_boolean_unlocked", "key != NULL");
  EXPECT_FALSE (conf_audio_read_boolean (conf, "audio", "enabled", NULL, &error));
  expect_one_critical ("read_boolean_unlocked", "val != NULL");
  EXPECT_FALSE (conf_audio_read_int (conf, NULL, "volume", &number, &error));
  expect_one_critical ("read_int_unlocked", "group != NULL");
  EXPECT_FALSE (conf_static_read_int (conf, "device", NULL, &number, &error));
  expect_one_critical ("read_int_unlocked", "key != NULL");
  EXPECT_FALSE (conf_audio_read_int (conf, "audio", "volume", NULL, &error));
  expect_one_critical ("read_int_unlocked", "val != NULL");
  EXPECT_EQ (conf_audio_read_string (conf, NULL, "codec", &error), nullptr);
  expect_one_critical ("read_string_unlocked", "group != NULL");
  EXPECT_EQ (conf_audio_read_string (conf, "audio", NULL, &error), nullptr);
  expect_one_critical ("read_string_unlocked", "key != NULL");
  EXPECT_EQ (flag, 7);
  EXPECT_EQ (number, 7);
  EXPECT_EQ (error, nullptr);
}

TEST_F (ConfTest, UpdateRereadsTheAudioFile)
{
  g_autoptr (Conf) conf = conf_new (audio.c_str (), statik.c_str (), NULL);
  ASSERT_NE (conf, nullptr);
  replace (audio, "[audio]\nvolume=43\n");
  // Changed on disk before the update, so the 4 expected below can only come from the load done by
  // conf_new.
  write ("static.conf", "[device]\nstreams=9\n");

  conf_audio_update (conf);
  gint number = 0;
  EXPECT_TRUE (conf_audio_read_int (conf, "audio", "volume", &number, NULL));
  EXPECT_EQ (number, 43);
  // The new file has no mixer group. Had the reload merged into the old data, channels=2 would
  // still be found.
  EXPECT_FALSE (conf_audio_read_int (conf, "mixer", "channels", &number, NULL));
  /* The static file is read once. */
  EXPECT_TRUE (conf_static_read_int (conf, "device", "streams", &number, NULL));
  EXPECT_EQ (number, 4);
  EXPECT_TRUE (log_capture_take ().empty ());
}

TEST_F (ConfTest, FailedUpdateKeepsThePreviousConfiguration)
{
  g_autoptr (Conf) conf = conf_new (audio.c_str (), NULL, NULL);
  ASSERT_NE (conf, nullptr);

  // Where a case leaves a file, volume=99 stands before the damage, so a reload that kept the part
  // parsed so far would show 99 instead of 42. The damage functions are lambdas without captures,
  // as the plain function pointer requires, and get the path as an argument.
  struct Case
  {
    const char *name;
    void (*damage) (const std::string &path);
    const char *reason;
  } cases[] = {
    { "malformed after the first group",
      [] (const std::string &path) {
        g_file_set_contents (path.c_str (), "[audio]\nvolume=99\nnot a pair\n[mixer]\nchannels=6\n", -1, NULL);
      },
      "not a key-value pair" },
    { "truncated while written",
      [] (const std::string &path) {
        // The text stops inside a group header, with no closing bracket, after a complete audio
        // group.
        g_file_set_contents (path.c_str (), "[audio]\nvolume=99\n[mix", -1, NULL);
      },
      "[mix" },
    { "deleted",
      [] (const std::string &path) { g_remove (path.c_str ()); },
      "No such file or directory" },
    { "replaced by a directory",
      [] (const std::string &path) { g_remove (path.c_str ()); g_mkdir (path.c_str (), 0700); },
      "Not a regular file" },
    { "NUL byte in a group name",
      [] (const std::string &path) {
        // The 36 bytes are 18 for the audio group, 7 for the header with its NUL and 11 for the
        // last line. Without the length the string would end at the NUL, after 21 bytes.
        overwrite (path, std::string ("[audio]\nvolume=99\n[mi\0x]\nchannels=6\n", 36));
      },
      "not a key-value pair" },
    { "several megabytes, malformed at the end",
      [] (const std::string &path) { overwrite (path, megabytes_then ("[audio]\nvolume=99\nno pair\n")); },
      "no pair" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      c.damage (audio);
      conf_audio_update (conf);

      std::vector<LogRecord> records = log_capture_take ();
      ASSERT_EQ (records.size (), 1u);
      EXPECT_EQ (records[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL);
      // The message must begin with this prefix, while the reason may stand anywhere after it.
      std::string prefix = "Failed to read '" + audio + "': ";
      EXPECT_EQ (records[0].message.compare (0, prefix.size (), prefix), 0)
          << records[0].message;
      EXPECT_NE (records[0].message.find (c.reason), std::string::npos)
          << records[0].message;
      /* Only MESSAGE from the call; GLib adds PRIORITY; no domain, no code location. */
      EXPECT_EQ (records[0].keys, (std::vector<std::string>{ "MESSAGE", "PRIORITY" }));

      gint volume = 0, channels = 0;
      // One object goes through all the cases without being reset, so 42 and 2 must survive every
      // failed reload in turn.
      EXPECT_TRUE (conf_audio_read_int (conf, "audio", "volume", &volume, NULL));
      EXPECT_TRUE (conf_audio_read_int (conf, "mixer", "channels", &channels, NULL));
      EXPECT_EQ (volume, 42);
      EXPECT_EQ (channels, 2);
      // Clears the path for the next case, whether this one left a directory, a file or nothing; a
      // call that does not apply just fails. A directory left here would block the next file from
      // being written.
      g_rmdir (audio.c_str ());
      g_remove (audio.c_str ());
    }

  /* A good file afterwards is taken again. */
  write ("audio.conf", "[audio]\nvolume=50\n");
  conf_audio_update (conf);
  gint volume = 0;
  EXPECT_TRUE (conf_audio_read_int (conf, "audio", "volume", &volume, NULL));
  EXPECT_EQ (volume, 50);
}

/* A reload that meets the file half rewritten in place, cut at every
 * byte: what GLib's parser accepts of it is taken whole, and what it
 * refuses leaves the previous configuration in force. */
TEST_F (ConfTest, ReloadOfAFileCutAtAnyByte)
{
  const std::string previous = "[audio]\nvolume=1\ncodec=one\n[mixer]\nchannels=1\n";
  // The file holds t\two, where backslash and t stand for a tab. A cut at 32 ends right after the
  // backslash and leaves an unfinished escape for the string read.
  const std::string next = "# next\n[audio]\nvolume=2\ncodec=t\\two\n[mixer]\nchannels=2\n";
  g_autoptr (Conf) conf = conf_new (audio.c_str (), NULL, NULL);
  ASSERT_NE (conf, nullptr);

  // Runs from the empty file to all 55 bytes, both ends included.
  for (size_t cut = 0; cut <= next.size (); cut++)
    {
      SCOPED_TRACE ("cut at " + std::to_string (cut));
      // Restores the known configuration each round, so what a refused cut must leave in force
      // does not depend on the round before.
      overwrite (audio, previous);
      conf_audio_update (conf);
      overwrite (audio, next.substr (0, cut));
      conf_audio_update (conf);

      // GLib parses the same bytes here to give the expected result. A cut at 5 leaves only a
      // comment, which is accepted, so the keys are gone; a cut at 10 ends in an open group
      // header, which is refused, so the previous text becomes the expectation.
      g_autoptr (GKeyFile) expected = g_key_file_new ();
      bool taken = g_key_file_load_from_data (expected, next.data (), cut, G_KEY_FILE_NONE, NULL);
      if (!taken)
        {
          ASSERT_TRUE (g_key_file_load_from_data (expected, previous.data (), previous.size (),
                                                  G_KEY_FILE_NONE, NULL));
        }
      EXPECT_EQ (log_capture_take ().size (), taken ? 0u : 1u);

      const char *const keys[][2] = { { "audio", "volume" }, { "mixer", "channels" } };
      for (const auto &key : keys)
        {
          // The getter returns 0 on failure and neither text contains a 0, so a nonzero want means
          // the key is readable. At cut 22 the file ends in "volume=", so want is 0, the read must
          // fail and got must stay -1.
          gint want = g_key_file_get_integer (expected, key[0], key[1], NULL);
          gint got = -1;
          bool ok = conf_audio_read_int (conf, key[0], key[1], &got, NULL);
          EXPECT_EQ (ok, want != 0) << key[1];
          EXPECT_EQ (got, ok ? want : -1) << key[1];
        }
      g_autofree gchar *want_codec = g_key_file_get_string (expected, "audio", "codec", NULL);
      g_autofree gchar *codec = conf_audio_read_string (conf, "audio", "codec", NULL);
      // Two NULL strings count as equal here, so a codec that is missing or unreadable must be so
      // on both sides.
      EXPECT_STREQ (codec, want_codec);
    }
}

TEST_F (ConfTest, FilesOfSeveralMegabytesLoadAndReload)
{
  write ("audio.conf", megabytes_then ("[audio]\nvolume=5\n"));
  g_autoptr (GError) error = NULL;
  // The same file is given for both roles, so one call covers the large load for the audio and the
  // static side.
  g_autoptr (Conf) conf = conf_new (audio.c_str (), audio.c_str (), &error);
  ASSERT_NE (conf, nullptr) << error->message;
  gint number = 0;
  EXPECT_TRUE (conf_static_read_int (conf, "audio", "volume", &number, NULL));
  EXPECT_EQ (number, 5);
  EXPECT_TRUE (conf_audio_read_int (conf, "group30000", "number", &number, NULL));
  EXPECT_EQ (number, 30000);

  replace (audio, megabytes_then ("[audio]\nvolume=6\n"));
  conf_audio_update (conf);
  EXPECT_TRUE (conf_audio_read_int (conf, "audio", "volume", &number, NULL));
  EXPECT_EQ (number, 6);
  EXPECT_TRUE (log_capture_take ().empty ());
}

/* Readers on several threads against a thread that swaps the file between
 * two complete versions and reloads: every read sees one version whole. */
TEST_F (ConfTest, ReadersSeeOldOrNewDuringReloads)
{
  g_autoptr (Conf) conf = conf_new (audio.c_str (), statik.c_str (), NULL);
  ASSERT_NE (conf, nullptr);
  const std::string versions[] = { "[audio]\nvolume=1\ncodec=one\n[mixer]\nchannels=1\n",
                                   "[audio]\nvolume=2\ncodec=two\n[mixer]\nchannels=2\n" };
  // Replaces the fixture's file, whose volume of 42 the readers would count as a failure, before
  // any of them starts.
  replace (audio, versions[0]);
  conf_audio_update (conf);

  std::atomic<bool> done{ false };
  std::atomic<int> failures{ 0 };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back ([&] {
      while (!done.load ())
        {
          gint volume = 0, channels = 0;
          gboolean ok = conf_audio_read_int (conf, "audio", "volume", &volume, NULL)
                        && conf_audio_read_int (conf, "mixer", "channels", &channels, NULL);
          g_autofree gchar *codec = conf_audio_read_string (conf, "audio", "codec", NULL);
          // Each read stands alone, and a reload may fall between two of them, so volume 1
          // together with channels 2 is a valid outcome. The values are therefore checked one by
          // one and not against each other.
          if (!ok || codec == NULL || (volume != 1 && volume != 2)
              || (channels != 1 && channels != 2))
            failures++;
        }
    });
  for (int i = 0; i < 300; i++)
    {
      replace (audio, versions[i % 2]);
      conf_audio_update (conf);
    }
  // The readers loop until they see this flag. They must be joined before failures is read and
  // before conf is freed at the end of the test, since they use both.
  done = true;
  for (std::thread &reader : readers)
    reader.join ();

  EXPECT_EQ (failures.load (), 0);
  // Every reload met a complete file, so not even one may have been refused with a record.
  EXPECT_TRUE (log_capture_take ().empty ());
}

} // namespace
