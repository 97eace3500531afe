/* Records every GLib log record of the test process, so tests can check
 * the warnings and records the library emits. */
#pragma once

#include <glib.h>

#include <string>
#include <vector>

struct LogRecord
{
  GLogLevelFlags level;
  std::string message;
  std::vector<std::string> keys;
};

/* Installs the recording writer (once per process) and forgets what was
 * recorded so far. */
void log_capture_start ();

/* Returns the records since the last start or take, and forgets them. */
std::vector<LogRecord> log_capture_take ();
