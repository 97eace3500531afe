/* Session records, and the active-session count shared by all handler
 * processes through one locked file per session: "admitted-*" from the
 * session's admission, "session-*" once it streams. Marks are made,
 * renamed and counted for admission only under the sessions folder's
 * lock, so that a count never misses one. */
#define _GNU_SOURCE
#include "records.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <tarven-log.h>

#include "counters.h"
#include "handler-error.h"
#include "locks.h"
#include "stream.h"

#define PROTOCOL "HTTP"
#define MARK_PREFIX "session-"
#define ADMITTED_PREFIX "admitted-"
/* How long a session that streams waits for the folder's lock, held for
 * a count at a time, to be counted as running. */
#define RUN_LOCK_SECONDS 5
/* How long the stream may take to stop before the records are written
 * without it. */
#define STOP_DEADLINE_SECONDS 5

static const gchar *
getenv_or (const gchar *name, const gchar *fallback)
{
  const gchar *value = g_getenv (name);
  return value != NULL ? value : fallback;
}

static void
client_from_environment (Client *client)
{
  const gchar *port = g_getenv ("REMOTE_PORT");
  guint64 value;

  client->addr = getenv_or ("REMOTE_ADDR", "unknown");
  client->user = getenv_or ("REMOTE_USER", "");
  client->user_agent = getenv_or ("HTTP_USER_AGENT", "");
  /* -1 when the web server gave no port that makes sense. */
  client->port = port != NULL && g_ascii_string_to_unsigned (port, 10, 0, 65535, &value, NULL)
                 ? (gint) value : -1;
}

/* Makes MARK as an admitted session's, locked, in DIR, whose lock the
 * caller holds: no counter sees it unlocked. The lock dies with the
 * process, however it ends. */
static gboolean
mark_make (SessionMark *mark, const gchar *dir, GError **error)
{
  g_autofree gchar *name = g_strdup_printf (ADMITTED_PREFIX "%d-XXXXXX", (int) getpid ());
  g_autofree gchar *path = g_build_filename (dir, name, NULL);
  int fd = g_mkstemp_full (path, O_RDWR | O_CLOEXEC, 0644);

  if (fd < 0 || flock (fd, LOCK_EX) != 0)
    {
      int saved = errno;
      if (fd >= 0)
        {
          g_unlink (path);
          close (fd);
        }
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL,
                   "Cannot make a session file in %s: %s", dir, g_strerror (saved));
      return FALSE;
    }
  mark->path = g_steal_pointer (&path);
  mark->fd = fd;
  return TRUE;
}

/* Names SOURCE in the admitted MARK and renames it to count as a running
 * session, under the folder's lock. A mark that cannot be renamed stays
 * admitted: it holds its place, but is not counted as running. */
static void
mark_run (SessionMark *mark, const gchar *dir, const gchar *source)
{
  g_autoptr (GError) error = NULL;

  if (mark->path == NULL)
    return;
  /* The source's name is written before the mark counts. */
  if (source != NULL && write (mark->fd, source, strlen (source)) < 0)
    g_warning ("Cannot name the source in a session file: %s", g_strerror (errno));
  g_autofree gchar *base = g_path_get_basename (mark->path);
  g_autofree gchar *running = g_strconcat (MARK_PREFIX, base + strlen (ADMITTED_PREFIX), NULL);
  g_autofree gchar *path = g_build_filename (dir, running, NULL);
  int folder = locks_folder_enter (dir, g_get_monotonic_time ()
                                        + RUN_LOCK_SECONDS * G_TIME_SPAN_SECOND, &error);
  if (folder >= 0 && g_rename (mark->path, path) == 0)
    {
      g_free (mark->path);
      mark->path = g_steal_pointer (&path);
    }
  else if (folder >= 0)
    g_warning ("Cannot count the session as running: %s", g_strerror (errno));
  else
    g_warning ("Cannot count the session as running: %s", error->message);
  locks_folder_leave (folder);
}

/* TRUE when the mark at PATH is held by a live session. One whose lock is
 * free belongs to a handler that died: it is removed, unless the name
 * meanwhile names another file, and, when it had STARTED streaming, its
 * session counted as killed by the one process whose removal succeeds. A
 * live mark's source, if it names one, is counted in BY_SOURCE (when not
 * NULL). */
static gboolean
mark_is_live (const gchar *path, gboolean started, GHashTable *by_source)
{
  struct stat opened, named;
  int fd = g_open (path, O_RDONLY | O_CLOEXEC, 0);

  if (fd < 0)
    return FALSE;
  gboolean live = flock (fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!live && fstat (fd, &opened) == 0 && g_stat (path, &named) == 0
      && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev && g_unlink (path) == 0
      && started)
    counters_add (COUNTER_ENDED_KILLED, 1);
  gchar source[128];
  gssize length = live && by_source != NULL ? read (fd, source, sizeof source - 1) : 0;
  if (length > 0)
    {
      source[length] = '\0';
      guint viewers = GPOINTER_TO_UINT (g_hash_table_lookup (by_source, source));
      g_hash_table_insert (by_source, g_strdup (source), GUINT_TO_POINTER (viewers + 1));
    }
  close (fd);
  return live;
}

/* The live marks in DIR: those of running sessions, and with ADMITTED
 * those of sessions admitted too (then under the folder's lock). */
static guint
count_marks (const gchar *dir, gboolean admitted, GHashTable *by_source)
{
  g_autoptr (GDir) folder = g_dir_open (dir, 0, NULL);
  const gchar *name;
  guint count = 0;

  while (folder != NULL && (name = g_dir_read_name (folder)) != NULL)
    {
      gboolean started = g_str_has_prefix (name, MARK_PREFIX);
      if (!started && !(admitted && g_str_has_prefix (name, ADMITTED_PREFIX)))
        continue;
      g_autofree gchar *path = g_build_filename (dir, name, NULL);
      if (mark_is_live (path, started, by_source))
        count++;
    }
  return count;
}

/* The marks' names in DIR, live or not: at least as many as the live
 * marks, since a dead handler's mark only stays behind. */
static guint
count_names (const gchar *dir)
{
  g_autoptr (GDir) folder = g_dir_open (dir, 0, NULL);
  const gchar *name;
  guint count = 0;

  while (folder != NULL && (name = g_dir_read_name (folder)) != NULL)
    if (g_str_has_prefix (name, MARK_PREFIX) || g_str_has_prefix (name, ADMITTED_PREFIX))
      count++;
  return count;
}

guint
sessions_count (const gchar *dir, GHashTable *by_source)
{
  return count_marks (dir, FALSE, by_source);
}

gboolean
session_mark_admit (SessionMark *mark, const gchar *dir, guint max, gint64 deadline,
                    GError **error)
{
  int folder = locks_folder_enter (dir, deadline, error);

  *mark = (SessionMark) { NULL, -1 };
  if (folder < 0)
    return FALSE;
  /* Fewer names than MAX is room; only a folder that seems full needs each
   * mark's lock tried, which costs a few calls a mark while every joiner
   * waits for the folder. */
  guint count = count_names (dir);
  if (count >= max)
    count = count_marks (dir, TRUE, NULL);
  gboolean admitted = count < max && mark_make (mark, dir, error);
  locks_folder_leave (folder);
  if (count >= max)
    g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_BUSY,
                 "The device serves its most streams (%u)", count);
  return admitted;
}

void
session_mark_drop (SessionMark *mark)
{
  if (mark->path == NULL)
    return;
  g_unlink (mark->path);
  close (mark->fd);
  g_clear_pointer (&mark->path, g_free);
}

void
records_init (Records *records, SessionMark *mark, guint id, const gchar *sessions_dir,
              const gchar *source, gboolean audio, gboolean video)
{
  records->id = id;
  records->sessions_dir = sessions_dir;
  records->source = source;
  records->audio = audio;
  records->video = video;
  client_from_environment (&records->client);
  records->mark = *mark;
  *mark = (SessionMark) { NULL, -1 };
  records->end = COUNTER_ENDED_STREAM;
}

static void
log_audit (const Records *records, gboolean started)
{
  const Client *client = &records->client;

  log_audit_access (records->id, PROTOCOL, started, client->addr, client->port,
                    client->user_agent, client->user, records->audio, records->video);
}

void
records_start (Records *records)
{
  mark_run (&records->mark, records->sessions_dir, records->source);
  counters_add (COUNTER_SESSIONS_STARTED, 1);
  log_access (PROTOCOL, STREAM_MEDIA_TYPE, TRUE, records->client.addr, records->client.port);
  log_audit (records, TRUE);
  log_audit_active_streams (sessions_count (records->sessions_dir, NULL));
}

static void
write_stopped (Records *records)
{
  /* Counted after the mark is gone, so that no reader counts the session
   * both running and ended. */
  session_mark_drop (&records->mark);
  counters_add (records->end, 1);
  log_audit (records, FALSE);
  log_audit_active_streams (sessions_count (records->sessions_dir, NULL));
  log_access (PROTOCOL, STREAM_MEDIA_TYPE, FALSE, records->client.addr, records->client.port);
}

/* The stopped records are written once: by the main thread when the
 * stream has stopped, or by the deadline thread when it has not stopped
 * in time. */
static GMutex ending_lock;
static GCond ending_cond;
static gboolean ending_claimed;

/* TRUE for the first claim; with a DEADLINE it waits until then for
 * another claim first. */
static gboolean
ending_claim (gint64 deadline)
{
  g_mutex_lock (&ending_lock);
  while (deadline != 0 && !ending_claimed
         && g_cond_wait_until (&ending_cond, &ending_lock, deadline))
    ;
  gboolean first = !ending_claimed;
  ending_claimed = TRUE;
  g_cond_signal (&ending_cond);
  g_mutex_unlock (&ending_lock);
  return first;
}

static gpointer
end_by_deadline (gpointer user_data)
{
  Records *records = user_data;

  if (ending_claim (g_get_monotonic_time () + STOP_DEADLINE_SECONDS * G_TIME_SPAN_SECOND))
    {
      g_warning ("The stream did not stop in time");
      write_stopped (records);
      _exit (EXIT_SUCCESS);
    }
  return NULL;
}

void
records_stop (Records *records, RecordsStopFunc stop, gpointer data)
{
  GThread *deadline = g_thread_new ("end-deadline", end_by_deadline, records);

  stop (data);
  if (ending_claim (0))
    write_stopped (records);
  g_thread_join (deadline);
}
