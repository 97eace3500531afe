/* The login follower: puts every failed login to the stream handler's web
 * server in the audit trail, and hands the addresses to the blocker.
 *
 *   stream-auth-audit follow FAILURES_LOG STATIC_CONF
 *       reads lighttpd's access lines on stdin, as its piped access log
 *       (format "%h %>s %{Authorization}i"); for each request that carried
 *       credentials and was refused (401, or 429 from the login gate),
 *       writes one audit record, appends
 *       "<time> failed login from <address>" to FAILURES_LOG, the file
 *       the blocker (fail2ban) reads, and counts it in the handler's
 *       counter store (in the sessions folder that the handler's static
 *       file STATIC_CONF names). The credentials themselves never
 *       leave this process.
 *   stream-auth-audit blocked|unblocked ADDRESS
 *       writes the audit record of a block or its end (fail2ban's action).
 *
 * The audit library finds its file through ZQ_AUDIT_LOG_FILE. Nothing in a
 * line is trusted: the address must parse as one, the status must be the
 * web server's number, and the user name goes to the audit library as one
 * field, which escapes it. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib.h>

#include <zqauditlog.h>

#include "counters.h"
#include "settings.h"

/* The category of the session records. */
#define AUDIT_CATEGORY 6
/* Longer user names are cut: no real one comes near. */
#define USER_MAX 128

/* Opens the handler's counter store in SESSIONS_DIR (NULL: the static
 * file named none) once it can: at a failure, not at the start, as the
 * web server may start its loggers before that folder is made. Without
 * it only the counts are lost. */
static gboolean
open_counters (const gchar *sessions_dir)
{
  g_autoptr (GError) error = NULL;

  if (sessions_dir == NULL)
    return FALSE;
  if (!counters_open (sessions_dir, &error))
    {
      g_printerr ("Failed logins are not counted: %s\n", error->message);
      return FALSE;
    }
  return TRUE;
}

/**
 * record_failed_login:
 * @addr: the client's address (validated)
 * @user: the user name tried, or "" when none could be read
 * @result: what the server answered ("refused", or "throttled" unchecked)
 * @failures: (nullable): the blocker's file to append to, or NULL
 * @sessions_dir: (nullable): the counter store's folder, as the handler's static file names it
 *
 * Writes the audit record of one failed login, counts it and tells the
 * blocker.
 */
static void
record_failed_login (const gchar *addr, const gchar *user, const gchar *result, FILE *failures,
                     const gchar *sessions_dir)
{
  g_autofree gchar *details = g_strdup_printf ("Result:%s", result);

  zq_audit_net_v2 (AUDIT_CATEGORY, user, addr, 0, "Login failed", details);
  if (open_counters (sessions_dir))
    counters_add (COUNTER_FAILED_LOGINS, 1);
  if (failures != NULL)
    {
      g_autoptr (GDateTime) now = g_date_time_new_now_local ();
      g_autofree gchar *stamp = g_date_time_format (now, "%Y-%m-%d %H:%M:%S");
      fprintf (failures, "%s failed login from %s\n", stamp, addr);
      fflush (failures);
    }
}

/**
 * record_block:
 * @addr: the address the blocker blocked (validated)
 *
 * Writes the audit record of a block.
 */
static void
record_block (const gchar *addr)
{
  zq_audit_net_v2 (AUDIT_CATEGORY, NULL, addr, 0, "Address blocked", "Reason:failed logins");
}

/**
 * record_unblock:
 * @addr: the address the blocker let in again (validated)
 *
 * Writes the audit record of a block's end.
 */
static void
record_unblock (const gchar *addr)
{
  zq_audit_net_v2 (AUDIT_CATEGORY, NULL, addr, 0, "Address unblocked", "Reason:block over");
}

static gboolean
is_address (const gchar *text)
{
  g_autoptr (GInetAddress) addr = g_inet_address_new_from_string (text);
  return addr != NULL;
}

/* Undoes the access log's escapes (\" \\ \xHH) of a header's value. */
static gchar *
unescape_access_log (const gchar *text)
{
  GString *raw = g_string_new (NULL);

  for (const gchar *p = text; *p != '\0'; p++)
    {
      if (p[0] == '\\' && (p[1] == '"' || p[1] == '\\'))
        p++;
      else if (p[0] == '\\' && p[1] == 'x' && g_ascii_isxdigit (p[2]) && g_ascii_isxdigit (p[3]))
        {
          g_string_append_c (raw, (gchar) (g_ascii_xdigit_value (p[2]) * 16 + g_ascii_xdigit_value (p[3])));
          p += 3;
          continue;
        }
      g_string_append_c (raw, *p);
    }
  return g_string_free (raw, FALSE);
}

/* The quoted value after 'username="' in a digest header (a quoted
 * string: a backslash takes the next character as it is); "" when there
 * is none. */
static gchar *
digest_user (const gchar *header)
{
  const gchar *start = strstr (header, "username=\"");
  GString *user = g_string_new (NULL);

  if (start == NULL)
    return g_string_free (user, FALSE);
  for (const gchar *p = start + strlen ("username=\""); *p != '\0' && user->len < USER_MAX; p++)
    {
      if (p[0] == '\\' && p[1] != '\0')
        p++;
      else if (*p == '"')
        break;
      g_string_append_c (user, *p);
    }
  return g_string_free (user, FALSE);
}

/* The user name of a Basic header; the password beside it is wiped. */
static gchar *
basic_user (const gchar *header)
{
  gsize size = 0;
  guchar *decoded = g_base64_decode (header, &size);
  gsize length = 0;

  while (length < size && length < USER_MAX && decoded[length] != ':' && decoded[length] != '\0')
    length++;
  gchar *user = g_strndup ((const gchar *) decoded, length);
  memset (decoded, 0, size);
  g_free (decoded);
  return user;
}

/* The user name a request's Authorization header tried, or NULL when the
 * request carried no credentials. */
static gchar *
user_tried (const gchar *header)
{
  if (g_str_has_prefix (header, "Digest "))
    return digest_user (header);
  if (g_str_has_prefix (header, "Basic "))
    return basic_user (header + strlen ("Basic "));
  if (strcmp (header, "-") == 0 || header[0] == '\0')
    return NULL;
  return g_strdup ("");
}

/* One access line: "ADDRESS STATUS AUTHORIZATION...". */
static void
follow_line (gchar *line, FILE *failures, const gchar *sessions_dir)
{
  gchar **fields = g_strsplit (line, " ", 3);

  if (g_strv_length (fields) == 3 && is_address (fields[0]))
    {
      /* 401: the login was checked and refused; 429: the login gate
       * refused it unchecked, the address having failed too often. A
       * request refused for anything else (400 for a malformed URL, say)
       * was not a login that failed. */
      const gchar *result = strcmp (fields[1], "401") == 0   ? "refused"
                            : strcmp (fields[1], "429") == 0 ? "throttled"
                                                             : NULL;
      if (result != NULL)
        {
          gchar *header = unescape_access_log (fields[2]);
          g_autofree gchar *user = user_tried (header);
          if (user != NULL)
            record_failed_login (fields[0], user, result, failures, sessions_dir);
          memset (header, 0, strlen (header));
          g_free (header);
        }
    }
  /* The line may hold a password: wipe it before it is freed. */
  memset (line, 0, strlen (line));
  g_strfreev (fields);
}

static int
follow (const gchar *failures_path, const gchar *static_conf)
{
  g_auto (Settings) settings = { 0 };
  g_autoptr (GError) error = NULL;
  FILE *failures = fopen (failures_path, "ae");
  gchar *line = NULL;
  size_t capacity = 0;
  ssize_t length;

  if (failures == NULL)
    {
      g_printerr ("Cannot open %s: %s\n", failures_path, g_strerror (errno));
      return EXIT_FAILURE;
    }
  if (!settings_read (&settings, static_conf, SETTINGS_FOLLOWER, &error))
    g_printerr ("Failed logins are not counted: %s\n", error->message);
  while ((length = getline (&line, &capacity, stdin)) >= 0)
    {
      if (length > 0 && line[length - 1] == '\n')
        line[length - 1] = '\0';
      follow_line (line, failures, settings.sessions);
    }
  if (line != NULL)
    memset (line, 0, capacity);
  free (line);
  fclose (failures);
  return EXIT_SUCCESS;
}

int
main (int argc, char **argv)
{
  if (argc == 4 && strcmp (argv[1], "follow") == 0)
    return follow (argv[2], argv[3]);
  if (argc == 3 && (strcmp (argv[1], "blocked") == 0 || strcmp (argv[1], "unblocked") == 0))
    {
      if (!is_address (argv[2]))
        {
          g_printerr ("Not an address: %s\n", argv[2]);
          return EXIT_FAILURE;
        }
      if (argv[1][0] == 'b')
        record_block (argv[2]);
      else
        record_unblock (argv[2]);
      return EXIT_SUCCESS;
    }
  g_printerr ("usage: %s follow FAILURES_LOG STATIC_CONF | blocked ADDRESS | unblocked ADDRESS\n", argv[0]);
  return 2;
}
