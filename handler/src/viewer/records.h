/* The records a session leaves: access lines, audit records, and the
 * count of sessions that all handler processes are running. */
#ifndef STREAM_RECORDS_H
#define STREAM_RECORDS_H

#include <glib.h>

#include "counters.h"

/* Who is watching, as the web server tells it. */
typedef struct
{
  const gchar *addr;
  gint port;
  const gchar *user;
  const gchar *user_agent;
} Client;

/* One session's mark among the shared session files, from its admission
 * on. */
typedef struct
{
  gchar *path;
  int fd;
} SessionMark;

/* Everything the records of one session say. */
typedef struct
{
  guint id;
  const gchar *sessions_dir;   /* where the marks of all sessions lie */
  gboolean audio, video;       /* the media the stream sends */
  const gchar *source;         /* the live source's profile; NULL in playback */
  Client client;
  SessionMark mark;
  CounterId end;               /* how the session ended, set before records_stop() */
} Records;

/* Stops the stream; called once, see records_stop(). */
typedef void (*RecordsStopFunc) (gpointer data);

/* Takes a place among the at most MAX sessions of DIR: under the folder's
 * lock (waited for until DEADLINE, monotonic time), counts the marks of
 * the sessions admitted or running and, below MAX, makes MARK, which
 * counts against MAX at once but as a running session only from
 * records_start(). Errors: HANDLER_ERROR_BUSY at MAX or when the lock was
 * not free in time, _INTERNAL for the files. Main thread. */
gboolean session_mark_admit (SessionMark *mark, const gchar *dir, guint max, gint64 deadline,
                             GError **error);
/* Gives the place of MARK back, leaving no record (a session refused or
 * failed after its admission); nothing for a mark not made. */
void session_mark_drop (SessionMark *mark);

/* Fills RECORDS for session ID, whose admitted MARK it takes over, its
 * client from the CGI environment; a live session names its SOURCE's
 * profile (NULL in playback), which its mark carries for the count of
 * each source's viewers. The folder and the name stay the caller's and
 * must outlive RECORDS. */
void records_init (Records *records, SessionMark *mark, guint id, const gchar *sessions_dir,
                   const gchar *source, gboolean audio, gboolean video);

/* Writes the started records; the mark makes the session count as
 * running for every process. Main thread. */
void records_start (Records *records);

/* Calls STOP (DATA), then writes the stopped records after the mark is
 * removed. Should STOP not return within a few seconds, a thread of its
 * own writes them instead and ends the process: they are written exactly
 * once either way. Main thread, once per process. */
void records_stop (Records *records, RecordsStopFunc stop, gpointer data);

/* The number of live marks of running sessions in DIR; stale ones of
 * handlers that died are removed. With BY_SOURCE (a table of strings to GUINT_TO_POINTER counts,
 * or NULL) the live marks of live sessions are also counted by their
 * source's profile. Any thread. */
guint sessions_count (const gchar *dir, GHashTable *by_source);

#endif
