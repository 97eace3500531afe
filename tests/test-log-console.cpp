/* The console writer, in fresh child processes: log_init takes effect once
 * per process, and stdout and stderr are captured apart so the stream
 * choice is checked. This program never installs a writer of its own. */
#include "tarven-conf.h"
#include "tarven-log.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <locale.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

/* How a child ended and what it wrote to each stream. */
struct Outcome
{
  bool exited_cleanly;
  std::string out;
  std::string err;
};

bool
operator== (const Outcome &a, const Outcome &b)
{
  return a.exited_cleanly == b.exited_cleanly && a.out == b.out && a.err == b.err;
}

void
PrintTo (const Outcome &outcome, std::ostream *os)
{
  *os << (outcome.exited_cleanly ? "exit 0" : "abnormal end")
      << ", stdout " << ::testing::PrintToString (outcome.out)
      << ", stderr " << ::testing::PrintToString (outcome.err);
}

std::string
read_all (FILE *file)
{
  std::string contents;
  rewind (file);
  char buffer[4096];
  size_t n;
  while ((n = fread (buffer, 1, sizeof buffer, file)) > 0)
    contents.append (buffer, n);
  fclose (file);
  return contents;
}

/* ERROR records end the process with SIGTRAP or SIGABRT. Exiting instead
 * leaves no core file, and under qemu-arm keeps the emulator's report of
 * the signal out of the captured stderr. */
void
end_child (int signal)
{
  _exit (128 + signal);
}

/* Runs body in a forked child whose stdout and stderr go to two temporary
 * files, and returns what each received. */
Outcome
run_child (const std::function<void ()> &body)
{
  FILE *out = tmpfile ();
  FILE *err = tmpfile ();
  fflush (NULL);
  pid_t pid = fork ();
  if (pid == 0)
    {
      dup2 (fileno (out), STDOUT_FILENO);
      dup2 (fileno (err), STDERR_FILENO);
      signal (SIGTRAP, end_child);
      signal (SIGABRT, end_child);
      body ();
      fflush (NULL);
      _exit (0);
    }
  int status = 0;
  waitpid (pid, &status, 0);
  return { WIFEXITED (status) && WEXITSTATUS (status) == 0, read_all (out),
           read_all (err) };
}

/* The level is an int: a program's own level bits are outside what a
 * GLogLevelFlags may hold in C++. */
void
log_message (int level, const char *message)
{
  const GLogField field = { "MESSAGE", message, -1 };
  g_log_structured_array (static_cast<GLogLevelFlags> (level), &field, 1);
}

TEST (LogWriter, EachLevelGetsItsMarkerAndStream)
{
  struct Case
  {
    const char *name;
    int level;
    Outcome outcome;
  } cases[] = {
    { "critical", G_LOG_LEVEL_CRITICAL, { true, "", "<3>x\n" } },
    { "warning", G_LOG_LEVEL_WARNING, { true, "", "<4>x\n" } },
    { "message", G_LOG_LEVEL_MESSAGE, { true, "<6>x\n", "" } },
    { "info", G_LOG_LEVEL_INFO, { true, "<6>x\n", "" } },
    { "debug", G_LOG_LEVEL_DEBUG, { true, "<7>x\n", "" } },
    { "warning and debug", G_LOG_LEVEL_WARNING | G_LOG_LEVEL_DEBUG, { true, "", "<4>x\n" } },
    { "critical and warning", G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING, { true, "", "<3>x\n" } },
    { "program's own level", 1 << G_LOG_LEVEL_USER_SHIFT, { true, "<6>x\n", "" } },
    { "program's own level and warning", 1 << G_LOG_LEVEL_USER_SHIFT | G_LOG_LEVEL_WARNING,
      { true, "", "<4>x\n" } },
    /* GLib ends the process after an ERROR record. */
    { "error", G_LOG_LEVEL_ERROR, { false, "", "<3>x\n" } },
    { "error and debug", G_LOG_LEVEL_ERROR | G_LOG_LEVEL_DEBUG, { false, "", "<3>x\n" } },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      EXPECT_EQ (run_child ([&] {
                   log_init ();
                   log_message (c.level, "x");
                 }),
                 c.outcome);
    }
}

TEST (LogWriter, CoversGLibFrontEndsWithoutFiltering)
{
  EXPECT_EQ (run_child ([] {
               g_unsetenv ("G_MESSAGES_DEBUG");
               log_init ();
               g_warning ("x");
               g_message ("a %s", "message");
               g_info ("an info");
               g_debug ("a debug");
               g_log_structured ("some-domain", G_LOG_LEVEL_CRITICAL, "CODE_FILE", "f.c",
                                 "MESSAGE", "%d%%", 100);
               g_error ("the end");
             }),
             (Outcome{ false, "<6>a message\n<6>an info\n<7>a debug\n",
                       "<4>x\n<3>100%\n<3>the end\n" }));
}

TEST (LogWriter, PrintsTheMessageFieldOnly)
{
  /* An unterminated message right before an inaccessible page: reading
   * one byte past its length ends the child. */
  long page = sysconf (_SC_PAGESIZE);
  char *pages = static_cast<char *> (mmap (NULL, 2 * page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE (pages, MAP_FAILED);
  ASSERT_EQ (mprotect (pages + page, page, PROT_NONE), 0);
  char *edge = pages + page - 5;
  memcpy (edge, "edge!", 5);

  struct Case
  {
    const char *name;
    std::vector<GLogField> fields;
    std::string line;
  } cases[] = {
    { "length up to a page end", { { "MESSAGE", edge, 5 } }, "<4>edge!\n" },
    { "length shorter than the text", { { "MESSAGE", "abcdef", 3 } }, "<4>abc\n" },
    { "NUL before the length", { { "MESSAGE", "ab\0cd", 5 } }, "<4>ab\n" },
    { "length 0", { { "MESSAGE", "abc", 0 } }, "<4>\n" },
    { "later MESSAGE wins",
      { { "MESSAGE", "first", -1 }, { "MESSAGE", "second", -1 } }, "<4>second\n" },
    { "other fields and a NULL key",
      { { NULL, "junk", -1 }, { "GLIB_DOMAIN", "dom", -1 },
        { "MESSAGE", "text", -1 }, { "PRIORITY", "4", -1 } },
      "<4>text\n" },
    /* No message: the marker alone, one line per record. */
    { "no MESSAGE field", { { "PRIORITY", "4", -1 }, { "message", "lower case", -1 } },
      "<4>\n" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      EXPECT_EQ (run_child ([&] {
                   log_init ();
                   g_log_structured_array (G_LOG_LEVEL_WARNING, c.fields.data (),
                                           c.fields.size ());
                 }),
                 (Outcome{ true, "", c.line }));
    }
  munmap (pages, 2 * page);
}

TEST (LogWriter, PassesAwkwardTextsOnAsTheyAre)
{
  const std::string texts[] = {
    "100% %s %n %d%%",
    std::string (8 * 1024, 'k') + "end",
    "caf\xe9 \xff\xfe bytes",
  };
  EXPECT_EQ (run_child ([&] {
               /* GLib converts printed text to the locale's character set;
                * in a UTF-8 locale the bytes go through untouched. */
               setlocale (LC_ALL, "C.UTF-8");
               log_init ();
               for (const std::string &text : texts)
                 log_message (G_LOG_LEVEL_MESSAGE, text.c_str ());
             }),
             (Outcome{ true, "<6>" + texts[0] + "\n<6>" + texts[1] + "\n<6>" + texts[2] + "\n",
                       "" }));
}

void
print_to_handler (const gchar *line)
{
  printf ("print handler got %s", line);
}

void
printerr_to_handler (const gchar *line)
{
  printf ("printerr handler got %s", line);
}

TEST (LogWriter, LinesGoThroughGLibPrintHandlers)
{
  EXPECT_EQ (run_child ([] {
               g_set_print_handler (print_to_handler);
               g_set_printerr_handler (printerr_to_handler);
               log_init ();
               g_message ("m");
               g_warning ("w");
             }),
             (Outcome{ true, "print handler got <6>m\nprinterr handler got <4>w\n", "" }));
}

TEST (LogInit, InstallsOnceWithoutComplaint)
{
  /* A second installation would make GLib end the process with an error. */
  EXPECT_EQ (run_child ([] {
               log_init ();
               log_init ();
               g_message ("after two calls");
             }),
             (Outcome{ true, "<6>after two calls\n", "" }));

  Outcome threads = run_child ([] {
    std::atomic<bool> go{ false };
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; i++)
      callers.emplace_back ([&] {
        while (!go.load ())
          std::this_thread::yield ();
        log_init ();
        g_message ("from a thread");
      });
    go = true;
    for (std::thread &caller : callers)
      caller.join ();
  });
  std::string lines;
  for (int i = 0; i < 8; i++)
    lines += "<6>from a thread\n";
  EXPECT_EQ (threads, (Outcome{ true, lines, "" }));
}

TEST (LogInit, BeforeItGLibsDefaultWriterIsInForce)
{
  Outcome outcome = run_child ([] { g_message ("plain"); });
  EXPECT_TRUE (outcome.exited_cleanly);
  EXPECT_EQ (outcome.out, "");
  EXPECT_NE (outcome.err.find ("plain"), std::string::npos);
  EXPECT_EQ (outcome.err.find ("<6>"), std::string::npos);
}

/* A temporary folder for configuration files, removed with them. */
class TempFiles
{
public:
  TempFiles () : dir (g_dir_make_tmp ("tarven-log-XXXXXX", NULL)) {}
  ~TempFiles ()
  {
    for (const std::string &path : paths)
      g_remove (path.c_str ());
    g_rmdir (dir);
    g_free (dir);
  }

  /* Writes a file into the folder and returns its path. */
  std::string
  write (const char *name, const char *contents)
  {
    g_autofree gchar *path = g_build_filename (dir, name, NULL);
    EXPECT_TRUE (g_file_set_contents (path, contents, -1, NULL));
    paths.push_back (path);
    return path;
  }

private:
  gchar *dir;
  std::vector<std::string> paths;
};

TEST (LogInit, FailedReloadShowsAsErrorLine)
{
  TempFiles files;
  std::string path = files.write ("audio.conf", "[audio]\nvolume=1\n");
  g_autoptr (Conf) conf = conf_new (path.c_str (), NULL, NULL);
  ASSERT_NE (conf, nullptr);
  g_remove (path.c_str ());

  Outcome outcome = run_child ([&] {
    log_init ();
    conf_audio_update (conf);
  });
  EXPECT_TRUE (outcome.exited_cleanly);
  EXPECT_EQ (outcome.out, "");
  std::string prefix = "<3>Failed to read '" + path + "': ";
  EXPECT_EQ (outcome.err.compare (0, prefix.size (), prefix), 0) << outcome.err;
  EXPECT_NE (outcome.err.find ("No such file or directory\n"), std::string::npos)
      << outcome.err;
  EXPECT_EQ (std::count (outcome.err.begin (), outcome.err.end (), '\n'), 1);
}

/* What the handlers below read while a record is written. */
Conf *conf_to_read;

gint
streams_setting ()
{
  gint streams = -1;
  conf_static_read_int (conf_to_read, "device", "streams", &streams, NULL);
  return streams;
}

/* A program's own writer that looks up a setting while it formats. */
GLogWriterOutput
writer_that_reads (GLogLevelFlags, const GLogField *fields, gsize n_fields, gpointer)
{
  for (gsize i = 0; i < n_fields; i++)
    if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
      fprintf (stderr, "%d %s\n", streams_setting (), (const char *) fields[i].value);
  return G_LOG_WRITER_HANDLED;
}

void
printerr_that_reads (const gchar *line)
{
  fprintf (stderr, "%d %s", streams_setting (), line);
}

/* A handler that read the configuration inside a record of a reload used
 * to wait for a lock its own thread held; the alarm ends such a child. */
TEST (LogInit, HandlersMayReadTheConfigurationInsideAReloadsRecords)
{
  TempFiles files;
  std::string audio = files.write ("audio.conf", "[audio]\nvolume=1\n");
  std::string statik = files.write ("static.conf", "[device]\nstreams=4\n");
  g_autoptr (Conf) without_audio = conf_new (NULL, statik.c_str (), NULL);
  g_autoptr (Conf) gone_audio = conf_new (audio.c_str (), statik.c_str (), NULL);
  ASSERT_NE (without_audio, nullptr);
  ASSERT_NE (gone_audio, nullptr);
  g_remove (audio.c_str ());
  conf_to_read = without_audio;

  const std::string warning = "conf_audio_update: assertion 'conf->audio_key_file != NULL' failed\n";
  const std::string record = "Failed to read '" + audio + "': No such file or directory\n";
  struct Case
  {
    const char *name;
    bool print_handler;
    Conf *updated;
    std::string err;
  } cases[] = {
    { "own writer, warning", false, without_audio, "4 " + warning },
    { "own writer, failed reload", false, gone_audio, "4 " + record },
    { "print handler, warning", true, without_audio, "4 <3>" + warning },
    { "print handler, failed reload", true, gone_audio, "4 <3>" + record },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      EXPECT_EQ (run_child ([&] {
                   alarm (10);
                   if (c.print_handler)
                     {
                       g_set_printerr_handler (printerr_that_reads);
                       log_init ();
                     }
                   else
                     g_log_set_writer_func (writer_that_reads, NULL, NULL);
                   conf_audio_update (c.updated);
                 }),
                 (Outcome{ true, "", c.err }));
    }
}

std::atomic<bool> warning_entered;
std::atomic<bool> warning_released;

/* Holds the reloading thread inside its warning until released (at most
 * ten seconds). */
GLogWriterOutput
writer_that_waits (GLogLevelFlags, const GLogField *, gsize, gpointer)
{
  warning_entered = true;
  for (int i = 0; i < 1000 && !warning_released.load (); i++)
    g_usleep (10000);
  return G_LOG_WRITER_HANDLED;
}

TEST (LogInit, ReadsGoOnWhileAReloadWarns)
{
  TempFiles files;
  std::string statik = files.write ("static.conf", "[device]\nstreams=4\n");
  g_autoptr (Conf) conf = conf_new (NULL, statik.c_str (), NULL);
  ASSERT_NE (conf, nullptr);
  conf_to_read = conf;

  EXPECT_EQ (run_child ([&] {
               alarm (10);
               g_log_set_writer_func (writer_that_waits, NULL, NULL);
               std::thread reloader ([&] { conf_audio_update (conf); });
               while (!warning_entered.load ())
                 std::this_thread::yield ();
               printf ("read %d during the warning\n", streams_setting ());
               warning_released = true;
               reloader.join ();
             }),
             (Outcome{ true, "read 4 during the warning\n", "" }));
}

} // namespace
