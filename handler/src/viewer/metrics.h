/* The service's metrics, in the Prometheus text format (0.0.4). */
#ifndef STREAM_METRICS_H
#define STREAM_METRICS_H

#include <glib.h>

/* The metrics page: the counters of the open store (see counters.h),
 * ACTIVE, the sessions running now, and BY_SOURCE, the live ones by their
 * source's profile (see sessions_count()). Returns a string to free. Any
 * thread. */
gchar *metrics_render (guint active, GHashTable *by_source);

/* Writes the metrics page as a CGI response to stdout; HEAD leaves out
 * the body. Main thread. */
int metrics_respond (guint active, GHashTable *by_source, gboolean head);

#endif
