/* Soak of the configuration store, outside the default suite: many threads
 * read every type from both files while one thread reloads the audio file
 * in a loop, alternating two complete versions and a malformed one. Every
 * read must succeed with a value of one of the two versions.
 *
 *   soak-conf [SECONDS [READERS]]      (defaults: 30 s, 16 readers)
 *
 * Prints reads, reloads and failures; exits non-zero on any failure. */
#include "tarven-conf.h"

#include <glib/gstdio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const VERSIONS[] = {
  "[audio]\nenabled=true\nvolume=1\ncodec=one\n[mixer]\nchannels=1\n",
  "[audio]\nenabled=false\nvolume=2\ncodec=two\n[mixer]\nchannels=2\n",
};
const char MALFORMED[] = "[audio]\nvolume=3\nnot a pair\n";
const char STATIC[] = "[device]\nstreams=4\nrtsp=true\n";

std::atomic<guint> criticals{ 0 };

GLogWriterOutput
count_criticals (GLogLevelFlags level, const GLogField *, gsize, gpointer)
{
  if (level & G_LOG_LEVEL_CRITICAL)
    criticals++;
  return G_LOG_WRITER_HANDLED;
}

/* A complete new file renamed over the old one. */
void
replace (const std::string &path, const char *contents)
{
  std::string tmp = path + ".new";
  if (!g_file_set_contents (tmp.c_str (), contents, -1, NULL) || g_rename (tmp.c_str (), path.c_str ()) != 0)
    {
      perror ("replace");
      exit (2);
    }
}

/* One round of every read; false if any fails or gives a value that
 * neither version has. */
bool
read_everything (Conf *conf)
{
  gboolean enabled = 7, rtsp = 7;
  gint volume = 0, channels = 0, streams = 0;
  bool ok = conf_audio_read_boolean (conf, "audio", "enabled", &enabled, NULL)
            && conf_audio_read_int (conf, "audio", "volume", &volume, NULL)
            && conf_audio_read_int (conf, "mixer", "channels", &channels, NULL)
            && conf_static_read_int (conf, "device", "streams", &streams, NULL)
            && conf_static_read_boolean (conf, "device", "rtsp", &rtsp, NULL);
  g_autofree gchar *codec = conf_audio_read_string (conf, "audio", "codec", NULL);
  return ok && (enabled == TRUE || enabled == FALSE) && (volume == 1 || volume == 2)
         && (channels == 1 || channels == 2) && streams == 4 && rtsp == TRUE
         && (g_strcmp0 (codec, "one") == 0 || g_strcmp0 (codec, "two") == 0);
}

} // namespace

int
main (int argc, char **argv)
{
  int seconds = argc > 1 ? atoi (argv[1]) : 30;
  int n_readers = argc > 2 ? atoi (argv[2]) : 16;
  g_log_set_writer_func (count_criticals, NULL, NULL);

  g_autofree gchar *dir = g_dir_make_tmp ("tarven-soak-XXXXXX", NULL);
  std::string audio = std::string (dir) + "/audio.conf";
  std::string statik = std::string (dir) + "/static.conf";
  replace (audio, VERSIONS[0]);
  replace (statik, STATIC);
  g_autoptr (GError) error = NULL;
  Conf *conf = conf_new (audio.c_str (), statik.c_str (), &error);
  if (conf == NULL)
    {
      fprintf (stderr, "soak-conf: %s\n", error->message);
      return 2;
    }

  std::atomic<bool> done{ false };
  std::atomic<guint64> reads{ 0 }, failures{ 0 };
  std::vector<std::thread> readers;
  for (int i = 0; i < n_readers; i++)
    readers.emplace_back ([&] {
      guint64 mine = 0, failed = 0;
      while (!done.load ())
        {
          failed += !read_everything (conf);
          mine++;
        }
      reads += mine * 6;
      failures += failed;
    });

  guint64 reloads = 0, bad_reloads = 0;
  gint64 end = g_get_monotonic_time () + (gint64) seconds * G_USEC_PER_SEC;
  while (g_get_monotonic_time () < end)
    {
      bool bad = reloads % 3 == 2;
      replace (audio, bad ? MALFORMED : VERSIONS[reloads % 2]);
      conf_audio_update (conf);
      reloads++;
      bad_reloads += bad;
    }
  done = true;
  for (std::thread &reader : readers)
    reader.join ();
  conf_free (conf);
  g_remove (audio.c_str ());
  g_remove (statik.c_str ());
  g_rmdir (dir);

  /* Each malformed file must draw one critical record, nothing else. */
  if (criticals.load () != bad_reloads)
    failures++;
  printf ("soak-conf: %d s, %d readers: %" G_GUINT64_FORMAT " reads, %" G_GUINT64_FORMAT
          " reloads (%" G_GUINT64_FORMAT " refused), %" G_GUINT64_FORMAT " failures\n",
          seconds, n_readers, reads.load (), reloads, bad_reloads, failures.load ());
  return failures.load () == 0 ? 0 : 1;
}
