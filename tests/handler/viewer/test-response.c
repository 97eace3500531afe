/* The answers table: each failure's status, headers and body, the one
 * counter it adds to, and the status page's JSON. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "counters.h"
#include "handler-error.h"
#include "response.h"

/* Points stdout at a temporary file, runs a responder, and compares the captured bytes with the
   exact text expected. One struct carries the arguments of both responders, so answer_of needs a
   single function pointer type; call_error and call_status each unpack their own part. main opens
   the counter store before the tests run, because test_errors reads the counters around each
   answer. */
typedef struct
{
  const GError *error;
  guint viewers;
  /* Ends with a NULL entry; the HEAD call passes NULL for the whole list. */
  gchar **qualities;
  gboolean head;
} Call;

static void
call_error (const Call *call)
{
  respond_error (call->error);
}

static void
call_status (const Call *call)
{
  respond_status (call->viewers, call->qualities, call->head);
}

/* What RESPOND writes to stdout for CALL. */
static gchar *
answer_of (void (*respond) (const Call *), const Call *call)
{
  FILE *out = tmpfile ();
  /* Keeps the real stdout reachable, since the test framework reports its results there once the
     answer is captured. */
  int saved = dup (STDOUT_FILENO);
  /* Zero-filled and read up to 4095 bytes, so the text always ends in a NUL; a longer answer would
     be cut and fail its comparison. */
  gchar *text = g_malloc0 (4096);

  g_assert_nonnull (out);
  /* Text still buffered from before would otherwise land in the file ahead of the answer. */
  fflush (stdout);
  dup2 (fileno (out), STDOUT_FILENO);
  respond (call);
  /* Must come before stdout is restored, or the buffered answer would go to the real stdout and
     the file would stay empty. */
  fflush (stdout);
  dup2 (saved, STDOUT_FILENO);
  close (saved);
  /* The duplicated descriptor shares its offset with out, so after the answer is written the
     position is at the end. */
  rewind (out);
  g_assert_cmpuint (fread (text, 1, 4095, out), >, 0);
  fclose (out);
  return text;
}

/* Ends with the blank line that closes the headers, so a row's own headers, such as Allow or
   Retry-After, must come before it. */
#define JSON_HEADERS "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n\r\n"

static void
test_errors (void)
{
  static const struct
  {
    gboolean foreign;          /* of another domain than HANDLER_ERROR */
    /* A plain gint, because the foreign row holds a GFileError code. */
    gint code;
    const gchar *message;
    CounterId counter;
    const gchar *answer;
  } cases[] = {
    { FALSE, HANDLER_ERROR_BAD_METHOD, "Method PUT is not allowed", COUNTER_REFUSED_405,
      "Status: 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n" JSON_HEADERS
      "{\"error\":\"Method PUT is not allowed\"}\n" },
    /* The client's own faults carry their message, escaped for JSON. */
    { FALSE, HANDLER_ERROR_BAD_REQUEST, "Invalid value '\"\\\n' for option 'mode'",
      COUNTER_REFUSED_400,
      "Status: 400 Bad Request\r\n" JSON_HEADERS
      "{\"error\":\"Invalid value '\\\"\\\\\\u000a' for option 'mode'\"}\n" },
    { FALSE, HANDLER_ERROR_NOT_FOUND, "No recording 8", COUNTER_REFUSED_404,
      "Status: 404 Not Found\r\n" JSON_HEADERS "{\"error\":\"No recording 8\"}\n" },
    /* The server's keep their reasons to the console. */
    { FALSE, HANDLER_ERROR_UNAVAILABLE, "Failed to open /etc/secret", COUNTER_REFUSED_500,
      "Status: 500 Internal Server Error\r\n" JSON_HEADERS
      "{\"error\":\"The server's configuration is unavailable\"}\n" },
    { FALSE, HANDLER_ERROR_UNPLAYABLE, "matroskademux: bad data", COUNTER_REFUSED_500,
      "Status: 500 Internal Server Error\r\n" JSON_HEADERS
      "{\"error\":\"The recording cannot be played\"}\n" },
    { FALSE, HANDLER_ERROR_INTERNAL, "no webmmux", COUNTER_REFUSED_500,
      "Status: 500 Internal Server Error\r\n" JSON_HEADERS
      "{\"error\":\"The stream cannot be made\"}\n" },
    { FALSE, HANDLER_ERROR_BUSY, "The device serves its most streams (1)", COUNTER_REFUSED_503,
      "Status: 503 Service Unavailable\r\nRetry-After: 10\r\n" JSON_HEADERS
      "{\"error\":\"The device serves its most streams (1)\"}\n" },
    /* Another domain's error, whatever its code, is the server's. */
    { TRUE, G_FILE_ERROR_NOENT, "No such file", COUNTER_REFUSED_500,
      "Status: 500 Internal Server Error\r\n" JSON_HEADERS
      "{\"error\":\"The stream cannot be made\"}\n" },
  };

  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      GQuark domain = cases[i].foreign ? G_FILE_ERROR : HANDLER_ERROR;
      g_autoptr (GError) error = g_error_new_literal (domain, cases[i].code, cases[i].message);
      Call call = { error, 0, NULL, FALSE };
      guint64 before[COUNTER_COUNT];

      /* Counts carry over from row to row, and four rows add to COUNTER_REFUSED_500, so only the
         difference from this snapshot is meaningful. */
      for (gint id = 0; id < COUNTER_COUNT; id++)
        before[id] = counters_get (id);
      g_autofree gchar *answer = answer_of (call_error, &call);
      g_assert_cmpstr (answer, ==, cases[i].answer);
      /* For the 404 row, COUNTER_REFUSED_404 must differ by 1 and all others by 0. The subtraction
         is unsigned, so a counter that fell would wrap to a huge value and fail too. */
      for (gint id = 0; id < COUNTER_COUNT; id++)
        g_assert_cmpuint (counters_get (id) - before[id], ==, id == (gint) cases[i].counter);
    }
}

static void
test_status (void)
{
  /* The second entry lacks a frame rate and the last has text after it; the other two must keep
     their order in the JSON. */
  gchar *qualities[] = { "640x480@25", "1280x720", "320x240@15", "320x240@15fps", NULL };
  Call call = { NULL, 3, qualities, FALSE };

  /* A quality the page cannot offer is left out with a warning. */
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "*'1280x720'*");
  /* GLib matches expected messages in the order they were registered, so the warnings must follow
     the order of the array. */
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "*'320x240@15fps'*");
  g_autofree gchar *answer = answer_of (call_status, &call);
  g_test_assert_expected_messages ();
  /* Compares from the blank line on, leaving the headers out; without a blank line strstr gives
     NULL and the comparison fails. */
  g_assert_cmpstr (strstr (answer, "\r\n\r\n"), ==,
                   "\r\n\r\n{\"viewers\":3,\"qualities\":["
                   "{\"width\":640,\"height\":480,\"fps\":25},"
                   "{\"width\":320,\"height\":240,\"fps\":15}]}\n");

  Call none = { NULL, 0, NULL, TRUE };
  g_autofree gchar *head = answer_of (call_status, &none);
  g_assert_true (g_str_has_prefix (head, "Status: 200 OK\r\n"));
  /* Ending on the blank line shows that a HEAD answer has no body. */
  g_assert_true (g_str_has_suffix (head, "\r\n\r\n"));
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;

  g_test_init (&argc, &argv, NULL);
  g_autofree gchar *dir = g_dir_make_tmp ("test-response-XXXXXX", &error);
  g_assert_no_error (error);
  g_assert_true (counters_open (dir, &error));
  g_test_add_func ("/response/errors", test_errors);
  g_test_add_func ("/response/status", test_status);
  int status = g_test_run ();
  g_autofree gchar *store = g_build_filename (dir, "counters", NULL);
  /* The store has to go first, as g_rmdir removes only an empty directory. */
  g_unlink (store);
  g_rmdir (dir);
  return status;
}
