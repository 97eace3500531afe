/* Locked configuration reads against the same locked GLib key-file reads
 * written by hand. */
#include "bench.h"

#include <benchmark/benchmark.h>

#include <tarven-conf.h>

// Times integer and string reads through libtarven's Conf against GLib key-file reads made under a
// mutex. The cases are registered during static initialisation; setup later loads only the side
// about to run, so conf and hand_audio are filled on first use and kept for the process. The
// contention benchmark repeats the integer read from several threads on that shared state.
static Conf *conf;
static GKeyFile *hand_audio;
static GMutex hand_lock;

static void
setup (BenchSide side)
{
  g_autoptr (GError) error = NULL;
  if (side == BENCH_LIB && conf == NULL)
    conf = conf_new (BENCH_AUDIO_CONF, BENCH_STATIC_CONF, &error);
  if (side == BENCH_HAND && hand_audio == NULL)
    {
      hand_audio = g_key_file_new ();
      if (!g_key_file_load_from_file (hand_audio, BENCH_AUDIO_CONF,
                                      G_KEY_FILE_NONE, &error))
        g_clear_pointer (&hand_audio, g_key_file_unref);
    }
  // g_error aborts the process, so a key file that fails to load stops the run before a read is
  // timed.
  if (error != NULL)
    g_error ("%s", error->message);
}

BENCH_TWIN static gboolean
hand_read_int (GKeyFile *key_file, const gchar *group, const gchar *key,
               gint *val, GError **error)
{
  // The integer read returns 0 on failure, which is also a valid value, so failure is told by this
  // error. Being local, it works even when the caller passes NULL for error; *val is then left
  // unchanged.
  GError *local_error = NULL;
  g_mutex_lock (&hand_lock);
  gint value = g_key_file_get_integer (key_file, group, key, &local_error);
  g_mutex_unlock (&hand_lock);
  if (local_error != NULL)
    {
      g_propagate_error (error, local_error);
      return FALSE;
    }
  *val = value;
  return TRUE;
}

BENCH_TWIN static gchar *
hand_read_string (GKeyFile *key_file, const gchar *group, const gchar *key,
                  GError **error)
{
  g_mutex_lock (&hand_lock);
  // The string is a new copy, so it stays valid after the unlock and the caller frees it.
  gchar *value = g_key_file_get_string (key_file, group, key, error);
  g_mutex_unlock (&hand_lock);
  return value;
}

static void
lib_int ()
{
  gint val = 0;
  GError *error = NULL;
  benchmark::DoNotOptimize (conf_audio_read_int (conf, "audio", "volume", &val, &error));
  benchmark::DoNotOptimize (val);
}

static void
hand_int ()
{
  gint val = 0;
  GError *error = NULL;
  benchmark::DoNotOptimize (hand_read_int (hand_audio, "audio", "volume", &val, &error));
  benchmark::DoNotOptimize (val);
}

static void
lib_string ()
{
  GError *error = NULL;
  g_free (conf_audio_read_string (conf, "audio", "codec", &error));
}

static void
hand_string ()
{
  GError *error = NULL;
  g_free (hand_read_string (hand_audio, "audio", "codec", &error));
}

static bool int_case = bench_register ({ "conf_audio_read_int", setup, lib_int, hand_int, false });
static bool string_case = bench_register ({ "conf_audio_read_string", setup, lib_string, hand_string, false });

/* Reads per second from 1, 2 and 4 threads sharing one Conf: every read
 * of every Conf takes the same lock. */
static void
contention (benchmark::State &state, BenchSide side)
{
  /* The other threads wait for this one at the start of the loop. */
  if (state.thread_index () == 0)
    setup (side);
  void (*call) () = side == BENCH_LIB ? lib_int : hand_int;
  for (auto _ : state)
    call ();
  state.SetItemsProcessed (state.iterations ());
}

// Wall-clock time makes the rate include the time threads spend waiting for the lock.
BENCHMARK_CAPTURE (contention, lib, BENCH_LIB)->Threads (1)->Threads (2)->Threads (4)->UseRealTime ();
BENCHMARK_CAPTURE (contention, hand, BENCH_HAND)->Threads (1)->Threads (2)->Threads (4)->UseRealTime ();
