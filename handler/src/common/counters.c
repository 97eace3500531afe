/* The shared counter store: see counters.h for its layout. */
#define _GNU_SOURCE
#include "counters.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#define STORE_NAME "counters"
#define STORE_SIZE 4096
#define STORE_MAGIC "TVCOUNT"
#define STORE_VERSION 1
#define STORE_FIRST 64

typedef struct
{
  gchar magic[8];
  guint32 version;
  guint32 count;
} StoreHeader;

/* An addition that a process-local lock stood in for would not be atomic
 * between processes. */
#if __GCC_ATOMIC_LLONG_LOCK_FREE != 2
#error "64-bit atomic additions must be lock-free"
#endif
G_STATIC_ASSERT (sizeof (guint64) == sizeof (long long));
G_STATIC_ASSERT (STORE_FIRST + COUNTER_COUNT * sizeof (guint64) <= STORE_SIZE);

static guint64 *counters;

static gboolean
header_is_ours (const StoreHeader *header)
{
  return memcmp (header->magic, STORE_MAGIC, sizeof header->magic) == 0
         && header->version == STORE_VERSION;
}

/* Under the file's lock, so that no two processes make it at once. The
 * header is written before the file grows to its size: a process killed
 * in between leaves a short file, which the next one makes again; only a
 * full-size file can hold counts. */
static gboolean
store_make (int fd, GError **error)
{
  StoreHeader header = { STORE_MAGIC, STORE_VERSION, COUNTER_COUNT };
  StoreHeader found = { 0 };
  struct stat status;

  if (fstat (fd, &status) != 0)
    goto failed;
  if (status.st_size >= STORE_SIZE)
    {
      if (pread (fd, &found, sizeof found, 0) == sizeof found && header_is_ours (&found))
        return TRUE;
      g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                   "The counter store is of another kind or version");
      return FALSE;
    }
  if (pwrite (fd, &header, sizeof header, 0) != sizeof header || fsync (fd) != 0
      || ftruncate (fd, STORE_SIZE) != 0)
    goto failed;
  return TRUE;

failed:
  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
               "Cannot make the counter store: %s", g_strerror (errno));
  return FALSE;
}

gboolean
counters_open (const gchar *dir, GError **error)
{
  g_autofree gchar *path = g_build_filename (dir, STORE_NAME, NULL);
  int fd;

  if (counters != NULL)
    return TRUE;
  fd = g_open (path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    {
      g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
                   "Cannot open the counter store %s: %s", path, g_strerror (errno));
      return FALSE;
    }
  gboolean made = flock (fd, LOCK_EX) == 0 && store_make (fd, error);
  if (!made && error != NULL && *error == NULL)
    g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
                 "Cannot lock the counter store: %s", g_strerror (errno));
  flock (fd, LOCK_UN);
  void *map = made ? mmap (NULL, STORE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  if (made && map == MAP_FAILED)
    g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
                 "Cannot map the counter store: %s", g_strerror (errno));
  /* The mapping holds the file. */
  close (fd);
  if (map == MAP_FAILED)
    return FALSE;
  counters = (guint64 *) ((gchar *) map + STORE_FIRST);
  return TRUE;
}

void
counters_add (CounterId id, guint64 amount)
{
  if (counters != NULL && id < COUNTER_COUNT)
    __atomic_fetch_add (&counters[id], amount, __ATOMIC_RELAXED);
}

guint64
counters_get (CounterId id)
{
  return counters != NULL && id < COUNTER_COUNT
         ? __atomic_load_n (&counters[id], __ATOMIC_RELAXED) : 0;
}
