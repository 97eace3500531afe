/* Times each case with Google Benchmark, or, with
 *   --count CASE lib|hand K
 * makes K calls of one side of one case with callgrind collecting only
 * around them (run under valgrind --tool=callgrind --collect-atstart=no).
 * --side=hand runs the hand side of the cases that need a process per side
 * (the default is their library side). The table goes to standard error:
 * the log-writer case sends its records to standard output. */
#include "bench.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

static std::vector<BenchCase> &
cases ()
{
  static std::vector<BenchCase> all;
  return all;
}

bool
bench_register (const BenchCase &c)
{
  cases ().push_back (c);
  return true;
}

static const BenchCase *
find_case (const char *name)
{
  for (const BenchCase &c : cases ())
    if (strcmp (c.name, name) == 0)
      return &c;
  return nullptr;
}

static int
count (const char *name, const char *side_name, long k)
{
  const BenchCase *c = find_case (name);
  if (c == nullptr)
    {
      fprintf (stderr, "no case %s\n", name);
      return 2;
    }
  BenchSide side = strcmp (side_name, "hand") == 0 ? BENCH_HAND : BENCH_LIB;
  void (*call) () = side == BENCH_HAND ? c->hand : c->lib;
  c->setup (side);
  /* Lazy binding and first-use allocations stay out of the count. */
  for (int i = 0; i < 100; i++)
    call ();
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < k; i++)
    call ();
  CALLGRIND_TOGGLE_COLLECT;
  return 0;
}

static void
time_call (benchmark::State &state, const BenchCase *c, BenchSide side)
{
  c->setup (side);
  void (*call) () = side == BENCH_HAND ? c->hand : c->lib;
  for (auto _ : state)
    call ();
}

static void
register_side (const BenchCase &c, BenchSide side)
{
  std::string name = std::string (c.name) + (side == BENCH_HAND ? "/hand" : "/lib");
  benchmark::RegisterBenchmark (name.c_str (), time_call, &c, side);
}

int
main (int argc, char **argv)
{
  if (argc == 5 && strcmp (argv[1], "--count") == 0)
    return count (argv[2], argv[3], atol (argv[4]));

  BenchSide exclusive_side = BENCH_LIB;
  for (int i = 1; i < argc; i++)
    if (strcmp (argv[i], "--side=hand") == 0)
      {
        exclusive_side = BENCH_HAND;
        memmove (&argv[i], &argv[i + 1], (argc - i) * sizeof *argv);
        argc--;
        break;
      }

  for (const BenchCase &c : cases ())
    if (c.exclusive)
      register_side (c, exclusive_side);
    else
      {
        register_side (c, BENCH_LIB);
        register_side (c, BENCH_HAND);
      }

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  benchmark::ConsoleReporter display;
  display.SetOutputStream (&std::cerr);
  display.SetErrorStream (&std::cerr);
  benchmark::RunSpecifiedBenchmarks (&display);
  benchmark::Shutdown ();
  return 0;
}
