/* The records a session leaves: access lines, audit records, and the
 * count of sessions that all handler processes are running. */
#ifndef STREAM_RECORDS_H
#define STREAM_RECORDS_H

#include <glib.h>

#include "session.h"

/* Who is watching, as the web server tells it. */
typedef struct
{
  const gchar *addr;
  gint port;
  const gchar *user;
  const gchar *user_agent;
} Client;

/* One running session's mark among the shared session files. */
typedef struct
{
  gchar *path;
  int fd;
} SessionMark;

void client_from_environment (Client *client);

/* Started records; the mark makes the session count for every process.
 * A mark that cannot be made is reported and counts nothing. */
void records_start (const Session *session, const Client *client, SessionMark *mark);
/* Stopped records, after the mark is removed. */
void records_stop (const Session *session, const Client *client, SessionMark *mark);

guint sessions_count (const gchar *dir);

#endif
