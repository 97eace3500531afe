/* libtarven: the console log writer and the records of streaming sessions. */
#ifndef TARVEN_LOG_H
#define TARVEN_LOG_H

#include <glib.h>

#include "tarven-export.h"

G_BEGIN_DECLS

/**
 * log_init:
 *
 * Installs the console log writer as the process's GLib structured-log
 * writer. From then on every GLib log record of the process becomes one
 * line: a syslog-priority marker, the record's message and a newline.
 * ERROR and CRITICAL records are marked "<3>" and WARNING records "<4>",
 * both on standard error; DEBUG records are marked "<7>" and all others
 * (MESSAGE, INFO) "<6>", both on standard output. Nothing is filtered, not
 * even debug records. Lines are written with g_printerr() and g_print(), so
 * print handlers installed with g_set_printerr_handler() and
 * g_set_print_handler() receive them. A record without message gives the
 * marker alone.
 *
 * Only the first call installs the writer; later calls return at once.
 * GLib accepts one writer per process: a program that installed its own
 * writer before must not call this.
 *
 * Thread safety: may be called from any thread, also concurrently; a
 * concurrent first call returns once the writer is installed.
 */
TARVEN_API void log_init                 (void);

/**
 * log_access:
 * @protocol: the session's protocol, e.g. "RTSP"
 * @mime: the stream's media type, e.g. "video/mp4"
 * @created: non-zero when the session was created, zero when it ended
 * @remote_addr: the client's address
 * @port: the client's port
 *
 * Writes the line "<protocol> <mime> session created from <addr>:<port>"
 * (or "session terminated") to the system log at priority
 * LOG_AUTHPRIV | LOG_NOTICE. The texts are written as they are; the
 * process's own openlog() settings apply.
 *
 * A NULL @protocol, @mime or @remote_addr draws a critical warning and
 * writes nothing.
 *
 * Thread safety: may be called from any thread.
 */
TARVEN_API void log_access               (const gchar *protocol,
                                          const gchar *mime,
                                          gboolean     created,
                                          const gchar *remote_addr,
                                          gint         port);

/**
 * log_audit_access:
 * @id: the stream's number
 * @protocol: the stream's protocol
 * @started: non-zero when the stream started, zero when it stopped
 * @remote_addr: the client's address
 * @port: the client's port; outside 0..65535 it is recorded as 0
 * @user_agent: the client's user agent
 * @user: the user name, may be empty
 * @audio: non-zero when the stream carries audio
 * @video: non-zero when the stream carries video
 *
 * Hands an audit record "Started streaming" (or "Stopped streaming") to
 * the platform's audit log, with the details
 * "Id:<id>,Proto:<protocol>,Media:<media>,UserAgent:<user_agent>" where
 * the media text is "AUDIO", "VIDEO", "AUDIO+VIDEO" or empty.
 *
 * A NULL @protocol, @remote_addr, @user_agent or @user draws a critical
 * warning and records nothing.
 *
 * Thread safety: may be called from any thread.
 */
TARVEN_API void log_audit_access         (guint        id,
                                          const gchar *protocol,
                                          gboolean     started,
                                          const gchar *remote_addr,
                                          gint         port,
                                          const gchar *user_agent,
                                          const gchar *user,
                                          gboolean     audio,
                                          gboolean     video);

/**
 * log_audit_active_streams:
 * @count: the number of streams now active
 *
 * Hands an audit record "Number of current active streams" with the
 * count in decimal as its details, and no user, address or port, to the
 * platform's audit log.
 *
 * Thread safety: may be called from any thread.
 */
TARVEN_API void log_audit_active_streams (guint        count);

G_END_DECLS

#endif /* TARVEN_LOG_H */
