/* What the fuzz targets share: a check that ends the run with a report
 * (libFuzzer then keeps the input), and in-memory files with a path. */
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#define FUZZ_CHECK(expr)                                                   \
  do                                                                       \
    {                                                                      \
      if (!(expr))                                                         \
        {                                                                  \
          fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #expr);                                                 \
          abort ();                                                        \
        }                                                                  \
    }                                                                      \
  while (0)

/* A file that lives in memory, opened by path through /proc like any
 * other file, and rewritten in place between runs. */
struct MemoryFile
{
  int fd;
  std::string path;

  explicit MemoryFile (const char *name)
      : fd (memfd_create (name, 0)), path ("/proc/self/fd/" + std::to_string (fd))
  {
    FUZZ_CHECK (fd >= 0);
  }

  void
  set (const void *data, size_t size) const
  {
    FUZZ_CHECK (ftruncate (fd, 0) == 0);
    FUZZ_CHECK (size == 0 || pwrite (fd, data, size, 0) == (ssize_t) size);
  }

  void
  set (const std::string &contents) const
  {
    set (contents.data (), contents.size ());
  }
};
