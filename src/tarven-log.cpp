#include "tarven-log.h"

#include <syslog.h>
#include <zqauditlog.h>

#include "tarven-check.h"

/* Non-zero once log_writer is installed; GLib allows one installation. */
static gsize log_init_once = 0;

/* The audit library's category for this library's records. */
static const int AUDIT_CATEGORY = 6;

static GLogWriterOutput
log_writer (GLogLevelFlags log_level, const GLogField *fields, gsize n_fields,
            gpointer user_data)
{
  (void) user_data;

  /* A record without message still gives its marker, so the line count
   * matches the record count. */
  const gchar *message = "";
  gssize length = -1;
  for (gsize i = 0; i < n_fields; i++)
    if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
      {
        message = static_cast<const gchar *> (fields[i].value);
        length = fields[i].length;
      }
  /* A field with a length need not be NUL-terminated; a negative
   * precision prints up to the NUL. */
  int precision = length < 0 ? -1 : static_cast<int> (MIN (length, G_MAXINT));

  /* ERROR is GLib's most severe level: it goes with CRITICAL, not with
   * the informational levels. */
  if (log_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    g_printerr ("<3>%.*s\n", precision, message);
  else if (log_level & G_LOG_LEVEL_WARNING)
    g_printerr ("<4>%.*s\n", precision, message);
  else if (log_level & G_LOG_LEVEL_DEBUG)
    g_print ("<7>%.*s\n", precision, message);
  else
    g_print ("<6>%.*s\n", precision, message);
  return G_LOG_WRITER_HANDLED;
}

extern "C" void
log_init (void)
{
  if (g_once_init_enter (&log_init_once))
    {
      g_log_set_writer_func (log_writer, NULL, NULL);
      g_once_init_leave (&log_init_once, 1);
    }
}

extern "C" void
log_access (const gchar *protocol, const gchar *mime, gboolean created,
            const gchar *remote_addr, gint port)
{
  tarven_return_if_fail (protocol != NULL);
  tarven_return_if_fail (mime != NULL);
  tarven_return_if_fail (remote_addr != NULL);

  g_autofree gchar *line
      = g_strdup_printf ("%s %s %s from %s:%d", protocol, mime,
                         created ? "session created" : "session terminated",
                         remote_addr, port);
  syslog (LOG_AUTHPRIV | LOG_NOTICE, "%s", line);
}

extern "C" void
log_audit_access (guint id, const gchar *protocol, gboolean started,
                  const gchar *remote_addr, gint port,
                  const gchar *user_agent, const gchar *user, gboolean audio,
                  gboolean video)
{
  tarven_return_if_fail (protocol != NULL);
  tarven_return_if_fail (remote_addr != NULL);
  tarven_return_if_fail (user_agent != NULL);
  tarven_return_if_fail (user != NULL);

  const gchar *media = audio && video ? "AUDIO+VIDEO"
                       : audio        ? "AUDIO"
                       : video        ? "VIDEO"
                                      : "";
  g_autofree gchar *details
      = g_strdup_printf ("Id:%u,Proto:%s,Media:%s,UserAgent:%s", id, protocol,
                         media, user_agent);
  /* Truncating to 16 bits would record a wrong port; 0 already means
   * "no port" in the audit trail. */
  guint16 audit_port = port >= 0 && port <= G_MAXUINT16
                           ? static_cast<guint16> (port) : 0;
  zq_audit_net_v2 (AUDIT_CATEGORY, user, remote_addr, audit_port,
                   started ? "Started streaming" : "Stopped streaming",
                   details);
}

extern "C" void
log_audit_active_streams (guint count)
{
  g_autofree gchar *details = g_strdup_printf ("%u", count);
  zq_audit_net_v2 (AUDIT_CATEGORY, NULL, NULL, 0,
                   "Number of current active streams", details);
}
