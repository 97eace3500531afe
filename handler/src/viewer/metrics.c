/* The metrics page, from the shared counters: see docs/operating.md. */
#include "metrics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "counters.h"

/* Builds the metrics page as one string and writes it as a CGI response. metrics_render() takes
   the running sessions from its arguments and reads the other figures with counters_get(), so the
   counter store must be open before it is called. A family's heading comes first and its samples
   follow directly, which is why the order of calls there is the order of the page. */
#define PREFIX "tarven_stream_"

/* One family: its name, type and help, then its samples. */
static void
family (GString *page, const gchar *name, const gchar *type, const gchar *help)
{
  /* The name goes into both lines. HELP is copied as it is, so a newline in it would break the
     line format. */
  g_string_append_printf (page, "# HELP " PREFIX "%s %s\n# TYPE " PREFIX "%s %s\n", name, help,
                          name, type);
}

/* A sample; LABEL is NULL or "name=\"value\"". */
static void
sample (GString *page, const gchar *name, const gchar *label, guint64 value)
{
  /* The braces appear only with a label: "reason=\"stopped\"" with value 3 ends in
     sessions_ended_total{reason="stopped"} 3, and NULL leaves just name and value. */
  g_string_append_printf (page, PREFIX "%s%s%s%s %" G_GUINT64_FORMAT "\n", name,
                          label != NULL ? "{" : "", label != NULL ? label : "",
                          label != NULL ? "}" : "", value);
}

/* For a family with a single unlabelled sample; labelled families call family() once and sample()
   for each label. */
static void
counter (GString *page, const gchar *name, CounterId id, const gchar *help)
{
  family (page, name, "counter", help);
  sample (page, name, NULL, counters_get (id));
}

static gint
compare_names (gconstpointer a, gconstpointer b, gpointer user_data)
{
  (void) user_data;
  /* The sort passes pointers to the array's elements, which are themselves string pointers, hence
     the extra dereference. */
  return strcmp (*(const gchar *const *) a, *(const gchar *const *) b);
}

/* The viewers of each live source, in the order of their profiles. */
static void
source_viewers (GString *page, GHashTable *by_source)
{
  /* Only the array is freed here: the strings are still the table's keys, so the table must stay
     unchanged until the loop is done. */
  g_autofree const gchar **profiles = (const gchar **) g_hash_table_get_keys_as_array (by_source,
                                                                                       NULL);
  family (page, "source_viewers", "gauge", "Sessions streaming now, by their live source.");
  /* A hash table has no order of its own; sorting keeps the page's lines in the same order from
     one scrape to the next. */
  g_qsort_with_data (profiles, g_hash_table_size (by_source), sizeof *profiles, compare_names,
                     NULL);
  for (guint i = 0; i < g_hash_table_size (by_source); i++)
    {
      /* A profile is letters, digits, "x", "-" and "_": nothing to escape. */
      g_autofree gchar *label = g_strdup_printf ("profile=\"%s\"", profiles[i]);
      /* The table holds the count itself packed into the value pointer, not a pointer to a number. */
      sample (page, "source_viewers", label,
              GPOINTER_TO_UINT (g_hash_table_lookup (by_source, profiles[i])));
    }
}

gchar *
metrics_render (guint active, GHashTable *by_source)
{
  /* Each label is the finished text between the braces. An end reason or refusal status shows up
     on the page only if it has a row here. */
  static const struct
  {
    const gchar *label;
    CounterId id;
  } ends[] = {
    { "reason=\"duration\"", COUNTER_ENDED_DURATION },
    { "reason=\"stopped\"", COUNTER_ENDED_STOPPED },
    { "reason=\"stream\"", COUNTER_ENDED_STREAM },
    { "reason=\"killed\"", COUNTER_ENDED_KILLED },
  }, refusals[] = {
    { "status=\"400\"", COUNTER_REFUSED_400 },
    { "status=\"404\"", COUNTER_REFUSED_404 },
    { "status=\"405\"", COUNTER_REFUSED_405 },
    { "status=\"500\"", COUNTER_REFUSED_500 },
    { "status=\"503\"", COUNTER_REFUSED_503 },
  };
  GString *page = g_string_new (NULL);

  family (page, "active_viewers", "gauge", "Sessions streaming now.");
  sample (page, "active_viewers", NULL, active);
  source_viewers (page, by_source);
  counter (page, "sessions_started_total", COUNTER_SESSIONS_STARTED, "Sessions started.");
  family (page, "sessions_ended_total", "counter", "Sessions ended, by how they ended.");
  /* Rows are written even at zero, so a series exists before its first event. */
  for (gsize i = 0; i < G_N_ELEMENTS (ends); i++)
    sample (page, "sessions_ended_total", ends[i].label, counters_get (ends[i].id));
  counter (page, "sent_bytes_total", COUNTER_BYTES_SENT,
           "Bytes of stream handed to the web server.");
  family (page, "refused_requests_total", "counter", "Requests refused, by HTTP status.");
  for (gsize i = 0; i < G_N_ELEMENTS (refusals); i++)
    sample (page, "refused_requests_total", refusals[i].label, counters_get (refusals[i].id));
  counter (page, "audio_reloads_total", COUNTER_RELOADS,
           "Audio settings read again by a session.");
  counter (page, "audio_reload_failures_total", COUNTER_RELOADS_FAILED,
           "Reloads of the audio settings that failed, leaving them as they were.");
  counter (page, "failed_logins_total", COUNTER_FAILED_LOGINS, "Logins refused.");
  counter (page, "skipped_frames_total", COUNTER_FRAMES_SKIPPED,
           "Frames not sent to viewers that read too slowly.");
  counter (page, "recorded_segments_total", COUNTER_RECORDED_SEGMENTS,
           "Recording segments completed.");
  counter (page, "recorded_bytes_total", COUNTER_RECORDED_BYTES,
           "Bytes of the recording segments completed.");
  counter (page, "recordings_removed_total", COUNTER_RECORDINGS_REMOVED,
           "Recording segments removed by the byte or age limit.");
  counter (page, "recording_failures_total", COUNTER_RECORDING_FAILURES,
           "Recordings stopped by a fault (a full disk, say), and segments not completed.");
  /* FALSE frees the GString but keeps its text, which passes to the caller. */
  return g_string_free (page, FALSE);
}

int
metrics_respond (guint active, GHashTable *by_source, gboolean head)
{
  /* Rendered for HEAD too, though only GET prints it. */
  g_autofree gchar *page = metrics_render (active, by_source);

  printf ("Status: 200 OK\r\n"
          "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
          "Cache-Control: no-store\r\n"
          "\r\n");
  if (!head)
    fputs (page, stdout);
  fflush (stdout);
  return EXIT_SUCCESS;
}
