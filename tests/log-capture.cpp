/*
 * Collects log records in a mutex-guarded vector: record_writer appends from whichever thread
 * logs, and log_capture_take swaps the batch out, leaving the vector empty.
 */
#include "log-capture.h"

static GMutex capture_lock;
static std::vector<LogRecord> captured;

static GLogWriterOutput
record_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
               gpointer)
{
  LogRecord record{ level, {}, {} };
  for (gsize i = 0; i < n_fields; i++)
    {
      record.keys.emplace_back (fields[i].key);
      // A negative length marks a NUL-terminated value; otherwise the value is exactly that many
      // bytes and need not be terminated.
      if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
        record.message = fields[i].length < 0
                             ? std::string (static_cast<const char *> (fields[i].value))
                             : std::string (static_cast<const char *> (fields[i].value),
                                            fields[i].length);
    }
  g_mutex_lock (&capture_lock);
  captured.push_back (record);
  g_mutex_unlock (&capture_lock);
  return G_LOG_WRITER_HANDLED;
}

void
log_capture_start ()
{
  static gsize installed = 0;
  // GLib accepts a writer function once per process, so later calls skip this block.
  if (g_once_init_enter (&installed))
    {
      g_log_set_writer_func (record_writer, NULL, NULL);
      g_once_init_leave (&installed, 1);
    }
  log_capture_take ();
}

std::vector<LogRecord>
log_capture_take ()
{
  g_mutex_lock (&capture_lock);
  std::vector<LogRecord> taken;
  taken.swap (captured);
  g_mutex_unlock (&capture_lock);
  return taken;
}
