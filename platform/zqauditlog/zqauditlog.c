/* Stand-in for the platform's audit-log library: each record becomes one
 * readable line, appended to the file named by ZQ_AUDIT_LOG_FILE or, when
 * that is unset or empty, written to standard error. */
#define _POSIX_C_SOURCE 200809L

#include "zqauditlog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Writes a quoted text, or - for none. Control characters, quotes and
 * backslashes are escaped so that a record stays on one line whatever a
 * client sent; other bytes (UTF-8 or not) are kept as they are. */
static void
put_text (FILE *line, const char *name, const char *text)
{
  fprintf (line, " %s=", name);
  if (text == NULL)
    {
      fputc ('-', line);
      return;
    }
  fputc ('"', line);
  for (const unsigned char *p = (const unsigned char *) text; *p != '\0'; p++)
    {
      if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '\\')
        fprintf (line, "\\x%02x", *p);
      else
        fputc (*p, line);
    }
  fputc ('"', line);
}

/* One write(2) per record: with O_APPEND, records of concurrent processes
 * do not interleave. */
static int
write_all (int fd, const char *data, size_t size)
{
  while (size > 0)
    {
      ssize_t written = write (fd, data, size);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return -1;
      data += written;
      size -= (size_t) written;
    }
  return 0;
}

static int
write_record (const char *record, size_t size)
{
  const char *path = getenv ("ZQ_AUDIT_LOG_FILE");
  if (path == NULL || path[0] == '\0')
    return write_all (STDERR_FILENO, record, size);

  int fd = open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  int result = write_all (fd, record, size);
  if (close (fd) != 0)
    result = -1;
  return result;
}

int
zq_audit_net_v2 (int category, const char *user, const char *remote_addr,
                 unsigned short port, const char *event, const char *details)
{
  char *record = NULL;
  size_t size = 0;
  FILE *line = open_memstream (&record, &size);
  if (line == NULL)
    return -1;
  fprintf (line, "audit %d:", category);
  put_text (line, "user", user);
  put_text (line, "remote", remote_addr);
  fprintf (line, " port=%u", (unsigned) port);
  put_text (line, "event", event);
  put_text (line, "details", details);
  fputc ('\n', line);
  int result = fclose (line) == 0 ? write_record (record, size) : -1;
  free (record);
  return result;
}
