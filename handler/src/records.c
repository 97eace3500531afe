/* Session records, and the active-session count shared by all handler
 * processes through one locked file per running session. */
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
#include "stream.h"

#define PROTOCOL "HTTP"
#define MARK_PREFIX "session-"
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

/* The mark is made locked under a temporary name and only then linked to
 * its counted name, so a counter never sees a live mark unlocked. The
 * lock dies with the process, however it ends. */
static gboolean
mark_make (SessionMark *mark, const gchar *dir, const gchar *source)
{
  g_autofree gchar *temporary = g_build_filename (dir, "new-XXXXXX", NULL);
  int fd = g_mkstemp_full (temporary, O_RDWR | O_CLOEXEC, 0644);

  if (fd < 0 || flock (fd, LOCK_EX) != 0)
    {
      g_warning ("Cannot make a session file in %s: %s", dir, g_strerror (errno));
      if (fd >= 0)
        {
          g_unlink (temporary);
          close (fd);
        }
      return FALSE;
    }
  /* The source's name is written before the mark counts. */
  if (source != NULL && write (fd, source, strlen (source)) < 0)
    g_warning ("Cannot name the source in a session file: %s", g_strerror (errno));
  const gchar *suffix = strrchr (temporary, '-') + 1;
  for (guint attempt = 0; attempt < 100; attempt++)
    {
      g_autofree gchar *name = g_strdup_printf (MARK_PREFIX "%d-%s-%u", (int) getpid (), suffix,
                                                attempt);
      mark->path = g_build_filename (dir, name, NULL);
      if (link (temporary, mark->path) == 0)
        break;
      g_clear_pointer (&mark->path, g_free);
      if (errno != EEXIST)
        break;
    }
  g_unlink (temporary);
  if (mark->path == NULL)
    {
      g_warning ("Cannot name a session file in %s: %s", dir, g_strerror (errno));
      close (fd);
      return FALSE;
    }
  mark->fd = fd;
  return TRUE;
}

static void
mark_remove (SessionMark *mark)
{
  if (mark->path == NULL)
    return;
  g_unlink (mark->path);
  close (mark->fd);
  g_clear_pointer (&mark->path, g_free);
}

/* TRUE when the mark at PATH is held by a live session. One whose lock is
 * free belongs to a handler that died: it is removed, unless the name
 * meanwhile names another file, and its session counted as killed by the
 * one process whose removal succeeds. A live mark's source, if it names
 * one, is counted in BY_SOURCE (when not NULL). */
static gboolean
mark_is_live (const gchar *path, GHashTable *by_source)
{
  struct stat opened, named;
  int fd = g_open (path, O_RDONLY | O_CLOEXEC, 0);

  if (fd < 0)
    return FALSE;
  gboolean live = flock (fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!live && fstat (fd, &opened) == 0 && g_stat (path, &named) == 0
      && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev && g_unlink (path) == 0)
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

guint
sessions_count (const gchar *dir, GHashTable *by_source)
{
  g_autoptr (GDir) folder = g_dir_open (dir, 0, NULL);
  const gchar *name;
  guint count = 0;

  while (folder != NULL && (name = g_dir_read_name (folder)) != NULL)
    {
      if (!g_str_has_prefix (name, MARK_PREFIX))
        continue;
      g_autofree gchar *path = g_build_filename (dir, name, NULL);
      if (mark_is_live (path, by_source))
        count++;
    }
  return count;
}

void
records_init (Records *records, guint id, const gchar *sessions_dir, const gchar *source,
              gboolean audio, gboolean video)
{
  records->id = id;
  records->sessions_dir = sessions_dir;
  records->source = source;
  records->audio = audio;
  records->video = video;
  client_from_environment (&records->client);
  records->mark = (SessionMark) { NULL, -1 };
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
  mark_make (&records->mark, records->sessions_dir, records->source);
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
  mark_remove (&records->mark);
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
