/* The CGI response: the one place that turns the handler's failures into
 * HTTP statuses. Both functions write stdout: main thread only. */
#ifndef STREAM_RESPONSE_H
#define STREAM_RESPONSE_H

#include <glib.h>

/* Answers a refused request: the status that ERROR's code gets and a JSON
 * body, which carries the error's message for the client's own faults and
 * a fixed text for the server's (whose reasons are the console's). An
 * error outside HANDLER_ERROR is answered as HANDLER_ERROR_INTERNAL.
 * Returns the process's exit status. */
int respond_error (const GError *error);

/* Writes the headers of a stream's answer; the stream's bytes follow. */
void respond_stream (void);

/* Ends a stream with TEXT (ASCII, under 127 bytes) in a WebM Void
 * element, which players skip and the viewer page reads. */
void respond_stream_note (const gchar *text);

/* Answers the viewer page's status as JSON: VIEWERS, the sessions running
 * now, and QUALITIES (NULL or "WIDTHxHEIGHT@FPS" strings; others are left
 * out with a warning). HEAD leaves out the body. Returns the process's
 * exit status. */
int respond_status (guint viewers, gchar **qualities, gboolean head);
/* Answers 200 with the JSON BODY, not kept by the client; HEAD leaves out
 * the body. Returns the process's exit status. */
int respond_json (const gchar *body, gboolean head);

#endif
