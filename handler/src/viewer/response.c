/* Statuses, headers and bodies of the handler's answers. */
#include "response.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "counters.h"
#include "handler-error.h"
#include "stream.h"

/* What each failure answers; a NULL text shows the error's own message. */
static const struct
{
  /* Rows are indexed by the error code itself, so a new code in HANDLER_ERROR needs a row here
     before respond_error() can look it up. */
  gint status;
  const gchar *reason;
  const gchar *text;
  /* Unavailable, unplayable and internal failures share the counter for 500, so the counts do not
     tell them apart. */
  CounterId counter;           /* the refusals of this status */
} answers[] = {
  [HANDLER_ERROR_BAD_METHOD] = { 405, "Method Not Allowed", NULL, COUNTER_REFUSED_405 },
  [HANDLER_ERROR_BAD_REQUEST] = { 400, "Bad Request", NULL, COUNTER_REFUSED_400 },
  [HANDLER_ERROR_NOT_FOUND] = { 404, "Not Found", NULL, COUNTER_REFUSED_404 },
  [HANDLER_ERROR_UNAVAILABLE] = { 500, "Internal Server Error",
                                  "The server's configuration is unavailable",
                                  COUNTER_REFUSED_500 },
  [HANDLER_ERROR_UNPLAYABLE] = { 500, "Internal Server Error", "The recording cannot be played",
                                 COUNTER_REFUSED_500 },
  [HANDLER_ERROR_INTERNAL] = { 500, "Internal Server Error", "The stream cannot be made",
                               COUNTER_REFUSED_500 },
  [HANDLER_ERROR_BUSY] = { 503, "Service Unavailable", NULL, COUNTER_REFUSED_503 },
};

/* When a client over a limit may try again: about when a session or a
 * source may have ended. */
#define RETRY_AFTER_SECONDS 10

/* The message as a JSON string's contents: quotes, backslashes and control
 * characters escaped. */
static gchar *
json_escape (const gchar *message)
{
  /* JSON must be valid UTF-8, and a message may quote raw bytes of the request. */
  g_autofree gchar *valid = g_utf8_make_valid (message, -1);
  GString *text = g_string_new (NULL);

  for (const gchar *p = valid; *p != '\0'; p++)
    {
      guchar c = (guchar) *p;
      if (c == '"' || c == '\\')
        g_string_append_printf (text, "\\%c", c);
      else if (c < 0x20 || c == 0x7f)
        g_string_append_printf (text, "\\u%04x", c);
      else
        g_string_append_c (text, (gchar) c);
    }
  return g_string_free (text, FALSE);
}

int
respond_error (const GError *error)
{
  /* Another domain's code would pick an unrelated row or run past the table. */
  gint code = error->domain == HANDLER_ERROR ? error->code : HANDLER_ERROR_INTERNAL;
  const gchar *text = answers[code].text != NULL ? answers[code].text : error->message;
  g_autofree gchar *body = json_escape (text);

  counters_add (answers[code].counter, 1);
  printf ("Status: %d %s\r\n", answers[code].status, answers[code].reason);
  /* HTTP requires a 405 to list the methods that are allowed. */
  if (code == HANDLER_ERROR_BAD_METHOD)
    printf ("Allow: GET, HEAD\r\n");
  if (code == HANDLER_ERROR_BUSY)
    printf ("Retry-After: %d\r\n", RETRY_AFTER_SECONDS);
  printf ("Content-Type: application/json\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "\r\n"
          "{\"error\":\"%s\"}\n", body);
  fflush (stdout);
  /* A refusal that was answered is a success for the process. */
  return EXIT_SUCCESS;
}

void
respond_stream (void)
{
  printf ("Status: 200 OK\r\n"
          "Content-Type: " STREAM_MEDIA_TYPE "\r\n"
          "Cache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "\r\n");
  /* Pushes the headers out of stdio's buffer, so that stream bytes written straight to the
     descriptor cannot overtake them. */
  fflush (stdout);
}

/* EBML's Void element, whose contents every reader skips. */
#define VOID_ID 0xec

/* Call it only between whole elements: inside one, the note would be taken for that element's
   data. */
void
respond_stream_note (const gchar *text)
{
  gsize length = strlen (text);

  /* A length of 127 would give the size byte 0xff, which EBML reserves for an unknown size. A
     5-byte text gives 0xec 0x85, then the text. A longer one writes nothing. */
  g_return_if_fail (length < 127);
  /* The size as a one-byte EBML number. */
  printf ("%c%c%s", VOID_ID, (gchar) (0x80 | length), text);
  fflush (stdout);
}

int
respond_status (guint viewers, gchar **qualities, gboolean head)
{
  GString *body = g_string_new (NULL);

  g_string_append_printf (body, "{\"viewers\":%u,\"qualities\":[", viewers);
  for (gchar **quality = qualities; quality != NULL && *quality != NULL; quality++)
    {
      guint width, height, fps;
      gchar rest;
      /* The trailing %c catches leftover text: "640x480@25" converts 3 fields, "640x480@25p" 4 and
         "640x480" 2, so only the first is listed. */
      if (sscanf (*quality, "%ux%u@%u%c", &width, &height, &fps, &rest) != 3)
        {
          g_warning ("[page] qualities: '%s' is not WIDTHxHEIGHT@FPS, left out", *quality);
          continue;
        }
      /* The body ends in '[' until an entry is written, so a skipped first entry leaves no stray
         comma. */
      g_string_append_printf (body, "%s{\"width\":%u,\"height\":%u,\"fps\":%u}",
                              body->str[body->len - 1] == '[' ? "" : ",", width, height, fps);
    }
  g_string_append (body, "]}\n");
  int status = respond_json (body->str, head);
  g_string_free (body, TRUE);
  return status;
}

int
respond_json (const gchar *body, gboolean head)
{
  printf ("Status: 200 OK\r\n"
          "Content-Type: application/json\r\n"
          "Cache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "\r\n");
  /* HEAD gets the same headers as GET. */
  if (!head)
    fputs (body, stdout);
  fflush (stdout);
  return EXIT_SUCCESS;
}
