/* A request's query over the configured defaults and limits: what each
 * good query streams, and each bad one's answer, naming the option and
 * what it takes. */
#include <glib.h>
#include <glib/gstdio.h>

#include "handler-error.h"
#include "session.h"

/* Runs query strings through session_parse_query, each on a Session freshly filled by
   session_init, so no option carries over from one row to the next. test_good compares the
   resulting fields, test_bad the error's domain, code and the start of its message. main sets this
   path and creates 7.webm under it before the tests run, and frees it only after they end. */
static gchar *recordings_dir;

/* The shipped defaults and limits, with 32x32 as the muxer's smallest
 * picture and one recording, 7.webm. */
static void
session_init (Session *session)
{
  *session = (Session) { 0 };
  /* Fields not set here, mode and id among them, start at zero; rows that leave those options out
     expect MODE_LIVE and 0. */
  session->width = 640;
  session->height = 480;
  session->fps_numerator = 25;
  session->fps_denominator = 1;
  session->duration = 60;
  session->audio = TRUE;
  session->max_width = 1920;
  session->max_height = 1080;
  /* A whole number that limits a fraction: 60/2 is exactly 30 and passes, while 61/2 is 30.5 and
     is refused. */
  session->max_fps = 30;
  session->max_duration = 3600;
  session->min_width = 32;
  session->min_height = 32;
  /* Each session gets its own copy, so the shared path stays valid for the next row and for main's
     cleanup. */
  session->recordings_dir = g_strdup (recordings_dir);
}

static void
test_good (void)
{
  static const struct
  {
    const gchar *query;
    guint width, height;
    /* The fraction is expected as the query spells it: 60/2 must give 60 and 2, not 30 and 1. */
    gint numerator, denominator;
    gboolean audio;
    StreamMode mode;
    guint id, duration;
  } cases[] = {
    { "", 640, 480, 25, 1, TRUE, MODE_LIVE, 0, 60 },
    { "resolution=320x240&fps=15&audio=no&id=42&duration=5", 320, 240, 15, 1, FALSE, MODE_LIVE,
      42, 5 },
    { "fps=30000/1001", 640, 480, 30000, 1001, TRUE, MODE_LIVE, 0, 60 },
    /* At the limits, and a rate at the limit spelled unreduced. */
    { "resolution=1920x1080&fps=60/2&duration=3600", 1920, 1080, 60, 2, TRUE, MODE_LIVE, 0, 3600 },
    { "resolution=32x32", 32, 32, 25, 1, TRUE, MODE_LIVE, 0, 60 },
    { "id=4294967295&audio=yes", 640, 480, 25, 1, TRUE, MODE_LIVE, G_MAXUINT, 60 },
    { "mode=playback&id=7", 640, 480, 25, 1, TRUE, MODE_PLAYBACK, 7, 60 },
    { "mode=live", 640, 480, 25, 1, TRUE, MODE_LIVE, 0, 60 },
    /* Options the handler does not know are not its concern. */
    { "colour=red&duration=9", 640, 480, 25, 1, TRUE, MODE_LIVE, 0, 9 },
  };

  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      /* Cleanup runs whenever this block is left, so nothing may leave it before session_init has
         filled the struct. */
      g_auto (Session) session;
      g_autoptr (GError) error = NULL;

      /* Names the row in the test log, since a failed assertion below shows only the values that
         differ. */
      g_test_message ("%s", cases[i].query);
      session_init (&session);
      g_assert_true (session_parse_query (&session, cases[i].query, &error));
      g_assert_no_error (error);
      g_assert_cmpuint (session.width, ==, cases[i].width);
      g_assert_cmpuint (session.height, ==, cases[i].height);
      g_assert_cmpint (session.fps_numerator, ==, cases[i].numerator);
      g_assert_cmpint (session.fps_denominator, ==, cases[i].denominator);
      /* Compares the exact value, so a true result must be TRUE itself and not just nonzero. */
      g_assert_cmpint (session.audio, ==, cases[i].audio);
      g_assert_cmpint (session.mode, ==, cases[i].mode);
      g_assert_cmpuint (session.id, ==, cases[i].id);
      g_assert_cmpuint (session.duration, ==, cases[i].duration);
      /* Only the end of the path is compared, because the directory's name is made afresh on each
         run. */
      if (session.mode == MODE_PLAYBACK)
        g_assert_true (g_str_has_suffix (session.recording, "/7.webm"));
    }
}

/* These three texts spell out the limits set in session_init, so a change to a limit there must be
   made here as well. */
#define RESOLUTION "Invalid value for option 'resolution': expected a size from 32x32 to " \
                   "1920x1080, as 640x480"
#define FPS "Invalid value for option 'fps': expected a frame rate above 0 and at most 30, " \
            "as 25 or 30000/1001"
#define DURATION "Invalid value for option 'duration': expected a whole number of seconds " \
                 "from 1 to 3600"

/* Many rows sit just past a limit that test_good accepts: 1921 against a width of 1920, 31 against
   32, 3601 against 3600 seconds, and 4294967296, one more than a 32-bit guint holds. */
static void
test_bad (void)
{
  static const struct
  {
    const gchar *query;
    HandlerError code;
    /* A prefix lets a row leave the tail open, as the "Malformed query: " rows do for whatever
       detail follows. */
    const gchar *message;      /* a prefix of it */
  } cases[] = {
    { "resolution=1921x1080", HANDLER_ERROR_BAD_REQUEST, RESOLUTION },
    { "resolution=31x480", HANDLER_ERROR_BAD_REQUEST, RESOLUTION },
    { "resolution=640", HANDLER_ERROR_BAD_REQUEST, RESOLUTION },
    { "resolution=640x480x2", HANDLER_ERROR_BAD_REQUEST, RESOLUTION },
    { "fps=31", HANDLER_ERROR_BAD_REQUEST, FPS },
    { "fps=61/2", HANDLER_ERROR_BAD_REQUEST, FPS },
    { "fps=0", HANDLER_ERROR_BAD_REQUEST, FPS },
    { "fps=25/0", HANDLER_ERROR_BAD_REQUEST, FPS },
    { "fps=-25", HANDLER_ERROR_BAD_REQUEST, FPS },
    { "fps=fast", HANDLER_ERROR_BAD_REQUEST, FPS },
    { "duration=0", HANDLER_ERROR_BAD_REQUEST, DURATION },
    { "duration=3601", HANDLER_ERROR_BAD_REQUEST, DURATION },
    { "duration=abc", HANDLER_ERROR_BAD_REQUEST, DURATION },
    { "id=-1", HANDLER_ERROR_BAD_REQUEST,
      "Invalid value for option 'id': expected a whole number from 0 to 4294967295" },
    { "id=4294967296", HANDLER_ERROR_BAD_REQUEST,
      "Invalid value for option 'id': expected a whole number from 0 to 4294967295" },
    { "audio=maybe", HANDLER_ERROR_BAD_REQUEST,
      "Invalid value for option 'audio': expected yes or no" },
    { "mode=record", HANDLER_ERROR_BAD_REQUEST,
      "Invalid value 'record' for option 'mode': expected live or playback" },
    /* Request text quoted is cut, so that a client cannot fill the console. */
    { "mode=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      HANDLER_ERROR_BAD_REQUEST,
      "Invalid value 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…' "
      "for option 'mode'" },
    { "mode=%FF", HANDLER_ERROR_BAD_REQUEST, "Malformed query: " },
    { "duration=%zz", HANDLER_ERROR_BAD_REQUEST, "Malformed query: " },
    { "mode=playback&id=8", HANDLER_ERROR_NOT_FOUND, "No recording 8" },
    /* The recording is named by its number, never by the request's text. */
    { "mode=playback&id=7.webm", HANDLER_ERROR_BAD_REQUEST,
      "Invalid value for option 'id': expected a whole number" },
  };

  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      g_auto (Session) session;
      g_autoptr (GError) error = NULL;

      g_test_message ("%s", cases[i].query);
      session_init (&session);
      g_assert_false (session_parse_query (&session, cases[i].query, &error));
      /* Also fails when error is NULL, so the message can be read on the next step. The cast is
         there because GError stores its code as an int. */
      g_assert_error (error, HANDLER_ERROR, (gint) cases[i].code);
      /* g_error ends the process, so the first mismatch stops the run and prints the query with
         both texts. */
      if (!g_str_has_prefix (error->message, cases[i].message))
        g_error ("%s: '%s', not '%s'", cases[i].query, error->message, cases[i].message);
    }
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;

  g_test_init (&argc, &argv, NULL);
  /* Has to precede g_test_run, as session_init copies this path for every row. */
  recordings_dir = g_dir_make_tmp ("test-session-XXXXXX", &error);
  g_assert_no_error (error);
  g_autofree gchar *recording = g_build_filename (recordings_dir, "7.webm", NULL);
  /* The row with mode=playback&id=7 needs this file to exist, and the one with id=8 needs it to be
     the only recording. */
  g_file_set_contents (recording, "", 0, &error);
  g_assert_no_error (error);
  g_test_add_func ("/session/good", test_good);
  g_test_add_func ("/session/bad", test_bad);
  /* Kept in a variable so that the files can be removed before the result is returned. */
  int status = g_test_run ();
  /* The file goes before its directory, and the path string is freed last because g_rmdir still
     needs it. */
  g_unlink (recording);
  g_rmdir (recordings_dir);
  g_free (recordings_dir);
  return status;
}
