/* Event counters shared by every process of the stream service: the
 * handler's sessions, and any other process that watches the service (a
 * log follower counting failed logins, a source counting skipped frames).
 *
 * The store is one file, "counters" in the sessions folder, mapped shared
 * by each process and updated only with lock-free atomic additions: a
 * process that dies, even by SIGKILL, has either added its amount or not,
 * and what it added stays in the file. Counters only grow; they start
 * again from zero only when the file is removed (see docs/operating.md).
 *
 * Layout, version 1, native byte order, 4096 bytes:
 *   0   8 bytes   "TVCOUNT\0"
 *   8   uint32    version (1)
 *   12  uint32    number of counters in use (COUNTER_COUNT)
 *   64  uint64[]  the counters, indexed by CounterId
 * A later version only appends counters, so a reader of version 1 still
 * reads the ones it knows. */
#ifndef STREAM_COUNTERS_H
#define STREAM_COUNTERS_H

#include <glib.h>

/* The counters; their numbers are part of the file's layout. */
typedef enum
{
  COUNTER_SESSIONS_STARTED = 0,
  COUNTER_ENDED_DURATION = 1,      /* the session's duration was over */
  COUNTER_ENDED_STOPPED = 2,       /* stopped by a signal (the web server) */
  COUNTER_ENDED_STREAM = 3,        /* the stream ended itself: client gone, error */
  COUNTER_ENDED_KILLED = 4,        /* the handler died without its records */
  COUNTER_BYTES_SENT = 5,
  COUNTER_REFUSED_400 = 6,
  COUNTER_REFUSED_404 = 7,
  COUNTER_REFUSED_405 = 8,
  COUNTER_REFUSED_500 = 9,
  COUNTER_RELOADS = 10,
  COUNTER_RELOADS_FAILED = 11,
  COUNTER_FAILED_LOGINS = 12,
  COUNTER_FRAMES_SKIPPED = 13,
  COUNTER_REFUSED_503 = 14,        /* over a limit of viewers or sources */
  COUNTER_RECORDED_SEGMENTS = 15,  /* complete recording segments written */
  COUNTER_RECORDED_BYTES = 16,
  COUNTER_RECORDINGS_REMOVED = 17, /* segments removed by the limits */
  COUNTER_RECORDING_FAILURES = 18, /* recordings stopped, segments not completed */
  COUNTER_COUNT
} CounterId;

/* Opens (creating it if need be) the store in DIR for this process; later
 * calls do nothing. Until it succeeds, counters_add() adds nothing, so a
 * store that cannot be opened costs the counts, never the request. Main
 * thread, before any other thread uses the store. */
gboolean counters_open (const gchar *dir, GError **error);

/* Adds AMOUNT to counter ID, for every process at once. Any thread;
 * async-signal-safe. */
void counters_add (CounterId id, guint64 amount);

/* The value of counter ID now; 0 before counters_open(). Any thread. */
guint64 counters_get (CounterId id);

#endif
