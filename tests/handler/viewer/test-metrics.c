/* The metrics page in the Prometheus text format: every sample under its
 * family's HELP and TYPE, the counts of the store, and the viewers of
 * each live source in the order of their profiles. */
#include <string.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "counters.h"
#include "metrics.h"

#define PREFIX "tarven_stream_"

/* Each sample's family was announced, HELP then TYPE, just before its
 * samples, and no family comes twice. */
static void
check_format (gchar **lines)
{
  g_autoptr (GHashTable) families = g_hash_table_new (g_str_hash, g_str_equal);
  const gchar *current = NULL;
  gsize current_length = 0;

  /* A page that ends in a newline splits into a last empty string, and the loop stops there.
     g_strsplit() gives no words for an empty string, so words[0] would be NULL below. */
  for (gsize i = 0; lines[i] != NULL && lines[i][0] != '\0'; i++)
    {
      /* At most four words: a HELP text keeps its spaces in the last, a TYPE line has its type
         there, and a sample has just two words. */
      gchar **words = g_strsplit (lines[i], " ", 4);
      if (g_str_equal (words[0], "#"))
        {
          g_assert_true (g_str_has_prefix (words[2], PREFIX));
          if (g_str_equal (words[1], "HELP"))
            {
              g_assert_false (g_hash_table_contains (families, words[2]));
              g_hash_table_add (families, lines[i] + strlen ("# HELP "));
              /* Points into the line itself, not into words, which is freed at the end of each
                 turn while the name is still needed for the lines after it. */
              current = lines[i] + strlen ("# HELP ");
              current_length = strlen (words[2]);
            }
          else
            {
              g_assert_cmpstr (words[1], ==, "TYPE");
              g_assert_nonnull (current);
              g_assert_true (strncmp (words[2], current, current_length) == 0);
              g_assert_true (g_str_equal (words[3], "counter") || g_str_equal (words[3], "gauge"));
            }
        }
      else
        {
          /* name{labels} value, of the family announced last */
          g_assert_nonnull (current);
          g_assert_true (strncmp (lines[i], current, current_length) == 0);
          /* The name must end where the family's does: for "tarven_stream_active_viewers 3" the
             length is 28, and character 28 is the space. A longer name with the same start fails
             here. */
          g_assert_true (lines[i][current_length] == ' ' || lines[i][current_length] == '{');
          g_assert_nonnull (words[1]);
          /* A label value with a space in it would give a third word and fail. */
          g_assert_null (words[2]);
          guint64 value;
          g_assert_true (g_ascii_string_to_unsigned (words[1], 10, 0, G_MAXUINT64, &value, NULL));
        }
      g_strfreev (words);
    }
}

static void
test_page (void)
{
  g_autoptr (GHashTable) by_source = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);

  counters_add (COUNTER_SESSIONS_STARTED, 5);
  counters_add (COUNTER_REFUSED_503, 2);
  /* More than 32 bits hold (4294967295), so a count cut short on its way to the page would show. */
  counters_add (COUNTER_BYTES_SENT, G_GUINT64_CONSTANT (5000000000));
  /* Inserted against the order expected below, where 320x240 comes before 640x480. */
  g_hash_table_insert (by_source, g_strdup ("640x480-25_1-opus"), GUINT_TO_POINTER (2));
  g_hash_table_insert (by_source, g_strdup ("320x240-15_1-none"), GUINT_TO_POINTER (1));
  g_autofree gchar *page = metrics_render (3, by_source);
  g_auto (GStrv) lines = g_strsplit (page, "\n", -1);

  check_format (lines);
  g_assert_true (g_str_has_suffix (page, "\n"));
  /* Each sample ends in its newline, so that 3 does not match 30. The two source_viewers lines are
     one string: they must be neighbours, in this order. */
  static const gchar *const samples[] = {
    PREFIX "active_viewers 3\n",
    PREFIX "source_viewers{profile=\"320x240-15_1-none\"} 1\n"
    PREFIX "source_viewers{profile=\"640x480-25_1-opus\"} 2\n",
    PREFIX "sessions_started_total 5\n",
    PREFIX "sessions_ended_total{reason=\"killed\"} 0\n",
    PREFIX "refused_requests_total{status=\"503\"} 2\n",
    PREFIX "sent_bytes_total 5000000000\n",
    PREFIX "failed_logins_total 0\n",
  };
  for (gsize i = 0; i < G_N_ELEMENTS (samples); i++)
    if (strstr (page, samples[i]) == NULL)
      g_error ("no '%s' in:\n%s", samples[i], page);
}

/* No live source: the family stays, without samples. */
static void
test_no_source (void)
{
  g_autoptr (GHashTable) by_source = g_hash_table_new (g_str_hash, g_str_equal);
  g_autofree gchar *page = metrics_render (0, by_source);
  g_auto (GStrv) lines = g_strsplit (page, "\n", -1);

  check_format (lines);
  /* The next family's HELP right after this TYPE line shows that no sample lies between them. */
  g_assert_nonnull (strstr (page, "# TYPE " PREFIX "source_viewers gauge\n# HELP"));
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;

  g_test_init (&argc, &argv, NULL);
  g_autofree gchar *dir = g_dir_make_tmp ("test-metrics-XXXXXX", &error);
  g_assert_no_error (error);
  /* The store is new, so the totals test_page expects are just what it adds itself. */
  g_assert_true (counters_open (dir, &error));
  g_test_add_func ("/metrics/page", test_page);
  g_test_add_func ("/metrics/no-source", test_no_source);
  int status = g_test_run ();
  g_autofree gchar *store = g_build_filename (dir, "counters", NULL);
  /* The store goes first, as g_rmdir() removes only an empty folder. */
  g_unlink (store);
  g_rmdir (dir);
  return status;
}
