/* Cases shared by the timing run and the instruction-count run: each case
 * is one call of a library function and one of its hand-written twin. */
#ifndef TARVEN_BENCH_H
#define TARVEN_BENCH_H

enum BenchSide
{
  BENCH_LIB,
  BENCH_HAND,
};

struct BenchCase
{
  const char *name;
  /* Prepares what the side needs; called before each run of the side. */
  void (*setup) (BenchSide side);
  void (*lib) ();
  void (*hand) ();
  /* Needs a process per side (it installs the process's log writer). */
  bool exclusive;
};

/* Adds a case; returns true so a file can register from a static
 * initialiser. */
bool bench_register (const BenchCase &c);

#define BENCH_AUDIO_CONF BENCH_DATA_DIR "/audio.conf"
#define BENCH_STATIC_CONF BENCH_DATA_DIR "/static.conf"

/* The twins are real calls, as the library's functions are: not inlined,
 * and (noipa) not specialised for their constant arguments either. */
#define BENCH_TWIN __attribute__ ((noinline, noipa))

#endif /* TARVEN_BENCH_H */
