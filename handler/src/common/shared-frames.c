/* The shared ring of a source's WebM stream; the layout is in docs/shared-frames.md,
 * and every change to it raises SHARED_FRAMES_VERSION.
 *
 * Another process may write anything into the file, or cut it short. So
 * the ring's shape is checked once, against the file's size, and then
 * kept in this process's memory; each slot's fields are checked on every
 * read under a sequence that did not change; every stretch that touches
 * the mapping runs under a guard that turns a bus error in it (a page
 * past the end of a cut file) into a broken ring. */
#define _GNU_SOURCE
#include "shared-frames.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/futex.h>

#include <glib/gstdio.h>

#define MAGIC "TVFRAMES"
#define NO_PIECE G_MAXUINT64
/* A slot's flag: the piece starts a cluster. */
#define FLAG_CLUSTER 1u

enum
{
  STATE_OPEN = 1,
  STATE_CLOSED = 2,
  STATE_BROKEN = 3,
};

/* Every field at a fixed offset on both 32- and 64-bit builds. */
typedef struct
{
  gchar magic[8];
  guint32 version;
  guint32 slot_count;
  guint64 data_size;
  guint32 header_size;         /* bytes of the stream's header */
  guint32 state;
  guint32 wake;                /* futex word: bumped at each piece */
  guint32 sleepers;            /* set by a reader that sleeps, cleared as the writer wakes */
  guint32 checksum;            /* of the fields above state, and of the stream's header */
  guint32 reserved;
  guint64 published;           /* pieces published: the next one's index */
  guint64 latest_cluster;      /* the newest cluster start's index, or NO_PIECE */
  guint64 data_end;            /* ring bytes claimed so far, never wrapped */
  guint8 stream_header[SHARED_FRAMES_HEADER_ROOM];
} Header;

typedef struct
{
  guint64 sequence;            /* 2i+1 while piece i is written, 2i+2 once it is whole */
  guint64 offset;              /* where its bytes start, counted as data_end is */
  guint64 timecode;            /* of its cluster */
  guint32 size;
  guint32 flags;               /* FLAG_CLUSTER or 0 */
} Slot;

G_STATIC_ASSERT (G_STRUCT_OFFSET (Header, state) == 28);
G_STATIC_ASSERT (G_STRUCT_OFFSET (Header, published) == 48);
G_STATIC_ASSERT (G_STRUCT_OFFSET (Header, stream_header) == 72);
G_STATIC_ASSERT (sizeof (Slot) == 32);

struct _SharedFrames
{
  Header *header;
  Slot *slots;
  guint8 *data;
  gsize map_size;
  /* The ring's shape and the stream's header as made or checked at open:
   * never read from the file again. */
  guint32 slot_count;
  guint64 data_size;
  guint8 *stream_header;
  gsize header_size;
  /* Writer: what it last wrote, and why it stopped. */
  guint64 published, latest_cluster, data_end;
  const gchar *fault;
};

/* A stretch of code that touches a mapping: a bus error at an address in
 * it jumps back to where the stretch began. Guards nest. */
typedef struct _Guard Guard;
struct _Guard
{
  sigjmp_buf jump;
  const guint8 *start, *end;
  Guard *outer;
};

static __thread Guard *current_guard;
static struct sigaction previous_bus_action;

static void
on_bus_error (int number, siginfo_t *info, void *context)
{
  const Guard *guard = current_guard;
  const guint8 *address = info->si_addr;

  if (guard != NULL && address >= guard->start && address < guard->end)
    siglongjmp (((Guard *) guard)->jump, 1);
  /* Not a mapping of ours: the fault recurs, under the action before. */
  sigaction (SIGBUS, &previous_bus_action, NULL);
  (void) number;
  (void) context;
}

static void
install_bus_handler (void)
{
  static gsize installed = 0;

  if (!g_once_init_enter (&installed))
    return;
  /* Without SA_NODEFER, a jump out of the handler would leave SIGBUS
   * blocked, and the next bus error would kill the process. */
  struct sigaction action = { .sa_sigaction = on_bus_error, .sa_flags = SA_SIGINFO | SA_NODEFER };
  sigemptyset (&action.sa_mask);
  sigaction (SIGBUS, &action, &previous_bus_action);
  g_once_init_leave (&installed, 1);
}

/* Begins a guarded stretch, after sigsetjmp (GUARD->jump, 0). */
static void
guard_enter (Guard *guard, const SharedFrames *frames)
{
  guard->start = (const guint8 *) frames->header;
  guard->end = guard->start + frames->map_size;
  guard->outer = current_guard;
  current_guard = guard;
  __atomic_signal_fence (__ATOMIC_SEQ_CST);
}

static void
guard_leave (Guard *guard)
{
  __atomic_signal_fence (__ATOMIC_SEQ_CST);
  current_guard = guard->outer;
}

/* Ends a guarded stretch that a bus error jumped out of. A handler that
 * wraps ours (a sanitizer's) may block SIGBUS while it runs, and the jump
 * leaves the mask as it was then: the next bus error would kill. */
static void
guard_caught (Guard *guard)
{
  sigset_t bus;

  guard_leave (guard);
  sigemptyset (&bus);
  sigaddset (&bus, SIGBUS);
  pthread_sigmask (SIG_UNBLOCK, &bus, NULL);
}

static SharedFrames *
map_file (int fd, gsize size, GError **error)
{
  void *map = mmap (NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

  if (map == MAP_FAILED)
    {
      int saved = errno;
      g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved),
                   "Cannot map the shared frames: %s", g_strerror (saved));
      return NULL;
    }
  SharedFrames *frames = g_new0 (SharedFrames, 1);
  frames->header = map;
  frames->slots = (Slot *) (frames->header + 1);
  frames->map_size = size;
  frames->latest_cluster = NO_PIECE;
  return frames;
}

/* FNV-1a of the header's fixed fields (FIXED, up to the state) and of
 * the stream's header (SIZE bytes of STREAM_HEADER). */
static guint32
header_checksum (const guint8 *fixed, const guint8 *stream_header, gsize size)
{
  guint32 hash = 2166136261u;

  for (gsize i = 0; i < G_STRUCT_OFFSET (Header, state); i++)
    hash = (hash ^ fixed[i]) * 16777619u;
  for (gsize i = 0; i < size; i++)
    hash = (hash ^ stream_header[i]) * 16777619u;
  return hash;
}

SharedFrames *
shared_frames_create (int fd, guint slot_count, gsize data_size, const guint8 *stream_header,
                      gsize header_size, GError **error)
{
  if (slot_count == 0 || data_size == 0 || data_size > G_MAXUINT32
      || (guint64) slot_count * sizeof (Slot) > G_MAXSIZE - sizeof (Header) - data_size)
    {
      g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                   "The shared frames cannot hold %u pieces of %" G_GSIZE_FORMAT " bytes",
                   slot_count, data_size);
      return NULL;
    }
  if (header_size > SHARED_FRAMES_HEADER_ROOM)
    {
      g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_NOSPC,
                   "The stream's header does not fit the shared frames");
      return NULL;
    }
  gsize size = sizeof (Header) + (gsize) slot_count * sizeof (Slot) + data_size;
  /* The empty file grows zeroed: no slot holds a piece yet. */
  if (ftruncate (fd, (off_t) size) != 0)
    {
      int saved = errno;
      g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved),
                   "Cannot size the shared frames: %s", g_strerror (saved));
      return NULL;
    }
  install_bus_handler ();
  SharedFrames *frames = map_file (fd, size, error);
  if (frames == NULL)
    return NULL;
  frames->slot_count = slot_count;
  frames->data_size = data_size;
  frames->data = (guint8 *) (frames->slots + slot_count);
  frames->stream_header = g_memdup2 (stream_header, header_size);
  frames->header_size = header_size;
  Header *header = frames->header;
  memcpy (header->magic, MAGIC, sizeof header->magic);
  header->version = SHARED_FRAMES_VERSION;
  header->slot_count = slot_count;
  header->data_size = data_size;
  header->header_size = (guint32) header_size;
  header->latest_cluster = NO_PIECE;
  if (header_size > 0)
    memcpy (header->stream_header, stream_header, header_size);
  header->checksum = header_checksum ((const guint8 *) header, stream_header, header_size);
  /* Readers trust the header once the state is set: it is whole by then. */
  __atomic_store_n (&header->state, STATE_OPEN, __ATOMIC_RELEASE);
  return frames;
}

static gboolean
layout_error (GError **error, const gchar *what)
{
  g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "The shared frames %s", what);
  return FALSE;
}

static void
wake_readers (Header *header)
{
  __atomic_add_fetch (&header->wake, 1, __ATOMIC_SEQ_CST);
  /* A reader killed in its sleep leaves the mark for one wake-up only. */
  if (__atomic_load_n (&header->sleepers, __ATOMIC_SEQ_CST) != 0
      && __atomic_exchange_n (&header->sleepers, 0, __ATOMIC_SEQ_CST) != 0)
    syscall (SYS_futex, &header->wake, FUTEX_WAKE, INT_MAX, NULL, NULL, 0);
}

/* Marks the ring broken, for its writer and its other readers, and wakes
 * them; a state already closed or broken stays. The header may be cut
 * away too. */
static void
mark_broken (const SharedFrames *frames)
{
  Guard guard;
  guint32 open = STATE_OPEN;

  if (sigsetjmp (guard.jump, 0) != 0)
    {
      guard_caught (&guard);
      return;
    }
  guard_enter (&guard, frames);
  __atomic_compare_exchange_n (&frames->header->state, &open, STATE_BROKEN, FALSE,
                               __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
  wake_readers (frames->header);
  guard_leave (&guard);
}

/* Takes the header of a file of FILE_SIZE bytes into FRAMES: this
 * layout, sizes that fill the file, a stream header that fits its room
 * and matches the checksum. Sets *WRITTEN when the header is this
 * version's and was whole once. */
static gboolean
take_header (SharedFrames *frames, guint64 file_size, gboolean *written, GError **error)
{
  const Header *header = frames->header;
  Header fixed;

  /* The state first: once it is set, the rest was written before it.
   * Read once, since the file may change meanwhile. */
  guint32 state = __atomic_load_n (&header->state, __ATOMIC_ACQUIRE);
  memcpy (&fixed, header, G_STRUCT_OFFSET (Header, stream_header));
  if (memcmp (fixed.magic, MAGIC, sizeof fixed.magic) != 0 || state == 0)
    return layout_error (error, "are not written yet");
  if (fixed.version != SHARED_FRAMES_VERSION)
    return layout_error (error, "are of another version");
  *written = TRUE;
  if (state == STATE_BROKEN)
    return layout_error (error, "were found broken");
  if (state != STATE_OPEN && state != STATE_CLOSED)
    return layout_error (error, "hold a state of no meaning");
  if (fixed.slot_count == 0 || fixed.data_size == 0 || fixed.data_size > file_size
      || sizeof (Header) + (guint64) fixed.slot_count * sizeof (Slot) + fixed.data_size
         != file_size)
    return layout_error (error, "have sizes that do not fit their file");
  if (fixed.header_size > SHARED_FRAMES_HEADER_ROOM)
    return layout_error (error, "have a stream header larger than its room");
  frames->stream_header = g_memdup2 (header->stream_header, fixed.header_size);
  frames->header_size = fixed.header_size;
  if (header_checksum ((const guint8 *) &fixed, frames->stream_header, frames->header_size)
      != fixed.checksum)
    return layout_error (error, "have a header that is not the one written");
  frames->slot_count = fixed.slot_count;
  frames->data_size = fixed.data_size;
  frames->data = (guint8 *) (frames->slots + fixed.slot_count);
  return TRUE;
}

SharedFrames *
shared_frames_open (int fd, GError **error)
{
  struct stat status;
  Guard guard;

  if (fstat (fd, &status) != 0 || (guint64) status.st_size < sizeof (Header))
    {
      layout_error (error, "are not written yet");
      return NULL;
    }
  if ((guint64) status.st_size > G_MAXSIZE)
    {
      layout_error (error, "have sizes that do not fit their file");
      return NULL;
    }
  install_bus_handler ();
  /* Writable: readers mark that they sleep beside the futex word. */
  SharedFrames *frames = map_file (fd, (gsize) status.st_size, error);
  if (frames == NULL)
    return NULL;
  gboolean written = FALSE, taken;
  if (sigsetjmp (guard.jump, 0) == 0)
    {
      guard_enter (&guard, frames);
      taken = take_header (frames, (guint64) status.st_size, &written, error);
      guard_leave (&guard);
    }
  else
    {
      /* The writer finds out by itself, at its next piece. */
      guard_caught (&guard);
      g_clear_error (error);
      written = FALSE;
      taken = layout_error (error, "were cut short");
    }
  if (!taken)
    {
      if (written)
        mark_broken (frames);
      shared_frames_free (frames);
      return NULL;
    }
  return frames;
}

const guint8 *
shared_frames_header (const SharedFrames *frames, gsize *size)
{
  *size = frames->header_size;
  return frames->stream_header;
}

static void
copy_to_ring (SharedFrames *frames, guint64 offset, const guint8 *data, gsize size)
{
  gsize start = (gsize) (offset % frames->data_size);
  gsize first = MIN (size, frames->data_size - start);

  memcpy (frames->data + start, data, first);
  memcpy (frames->data, data + first, size - first);
}

static void
copy_from_ring (const SharedFrames *frames, guint64 offset, guint8 *data, gsize size)
{
  gsize start = (gsize) (offset % frames->data_size);
  gsize first = MIN (size, frames->data_size - start);

  memcpy (data, frames->data + start, first);
  memcpy (data + first, frames->data, size - first);
}

/* Why the header no longer holds what this writer wrote, or NULL. */
static const gchar *
header_fault (const SharedFrames *frames)
{
  const Header *header = frames->header;
  guint32 state = __atomic_load_n (&header->state, __ATOMIC_ACQUIRE);

  if (state == STATE_BROKEN)
    return "a reader found the shared frames broken";
  if (state != STATE_OPEN || memcmp (header->magic, MAGIC, sizeof header->magic) != 0
      || header->version != SHARED_FRAMES_VERSION || header->slot_count != frames->slot_count
      || header->data_size != frames->data_size || header->published != frames->published
      || header->latest_cluster != frames->latest_cluster
      || header->data_end != frames->data_end)
    return "another process changed the shared frames' header";
  return NULL;
}

static void
write_piece (SharedFrames *frames, const SharedPiece *piece, const guint8 *data, gboolean wake)
{
  Header *header = frames->header;
  guint64 index = frames->published;
  Slot *slot = &frames->slots[index % frames->slot_count];
  guint64 offset = frames->data_end;

  /* The slot and the bytes are marked taken before they change, so that
   * a reader copying either sees that they did; released, so that a
   * reader that sees either mark sees the last piece's count too, and
   * so goes on past the piece it lost. */
  __atomic_store_n (&slot->sequence, 2 * index + 1, __ATOMIC_RELEASE);
  frames->data_end = offset + piece->size;
  __atomic_store_n (&header->data_end, frames->data_end, __ATOMIC_RELEASE);
  __atomic_thread_fence (__ATOMIC_RELEASE);
  copy_to_ring (frames, offset, data, piece->size);
  __atomic_store_n (&slot->offset, offset, __ATOMIC_RELAXED);
  __atomic_store_n (&slot->timecode, piece->timecode, __ATOMIC_RELAXED);
  __atomic_store_n (&slot->size, (guint32) piece->size, __ATOMIC_RELAXED);
  __atomic_store_n (&slot->flags, piece->cluster ? FLAG_CLUSTER : 0u, __ATOMIC_RELAXED);
  __atomic_store_n (&slot->sequence, 2 * index + 2, __ATOMIC_RELEASE);
  if (piece->cluster)
    {
      frames->latest_cluster = index;
      __atomic_store_n (&header->latest_cluster, index, __ATOMIC_RELEASE);
    }
  frames->published = index + 1;
  __atomic_store_n (&header->published, index + 1, __ATOMIC_RELEASE);
  if (wake)
    wake_readers (header);
}

void
shared_frames_publish (SharedFrames *frames, const SharedPiece *piece, const guint8 *data,
                       gboolean wake)
{
  Guard guard;

  if (frames->fault != NULL || piece->size == 0)
    return;
  if (piece->size > frames->data_size)
    {
      g_warning ("A piece of %" G_GSIZE_FORMAT " bytes does not fit the shared frames",
                 piece->size);
      return;
    }
  if (sigsetjmp (guard.jump, 0) != 0)
    {
      guard_caught (&guard);
      frames->fault = "the shared frames' file was cut short";
      mark_broken (frames);
      return;
    }
  guard_enter (&guard, frames);
  frames->fault = header_fault (frames);
  if (frames->fault == NULL)
    write_piece (frames, piece, data, wake);
  else
    {
      /* Whatever the state holds: the readers end. */
      __atomic_store_n (&frames->header->state, STATE_BROKEN, __ATOMIC_SEQ_CST);
      wake_readers (frames->header);
    }
  guard_leave (&guard);
}

const gchar *
shared_frames_fault (const SharedFrames *frames)
{
  return frames->fault;
}

void
shared_frames_close (SharedFrames *frames)
{
  Guard guard;

  if (frames->fault != NULL)
    return;
  if (sigsetjmp (guard.jump, 0) != 0)
    {
      guard_caught (&guard);
      return;
    }
  guard_enter (&guard, frames);
  guint32 open = STATE_OPEN;
  __atomic_compare_exchange_n (&frames->header->state, &open, STATE_CLOSED, FALSE,
                               __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
  wake_readers (frames->header);
  guard_leave (&guard);
}

void
shared_frames_free (SharedFrames *frames)
{
  munmap (frames->header, frames->map_size);
  g_free (frames->stream_header);
  g_free (frames);
}

typedef enum
{
  COPY_DONE,
  COPY_NOT_YET,
  COPY_OVERTAKEN,
  COPY_BROKEN,
} CopyResult;

/* The reader found the ring broken: it says why, and marks it. */
static CopyResult
broken (SharedReader *reader, const gchar *why)
{
  reader->fault = why;
  mark_broken (reader->frames);
  return COPY_BROKEN;
}

/* Why the fields of a slot, read under a sequence that did not change,
 * cannot be the writer's (DATA_END read after them), or NULL. */
static const gchar *
slot_fault (const SharedFrames *frames, guint64 offset, guint32 size, guint32 flags,
            guint64 data_end)
{
  if (size == 0 || size > frames->data_size)
    return "hold a piece of a size the ring cannot hold";
  if ((flags & ~FLAG_CLUSTER) != 0)
    return "hold a piece of no kind";
  if (offset > data_end || size > data_end - offset)
    return "hold a piece past the bytes written";
  return NULL;
}

/* Copies piece INDEX as a seqlock reader: whole, or not at all.
 * PUBLISHED is the count read before. */
static CopyResult
copy_piece (SharedReader *reader, guint64 index, guint64 published, SharedPiece *piece,
            GByteArray *data)
{
  const SharedFrames *frames = reader->frames;
  const Header *header = frames->header;
  const Slot *slot = &frames->slots[index % frames->slot_count];
  guint64 sequence = __atomic_load_n (&slot->sequence, __ATOMIC_ACQUIRE);

  /* A published piece's slot holds it or a later one, and a later one is
   * at most the piece being written. */
  if (sequence < 2 * index + 2)
    return index < published ? broken (reader, "hold a slot behind the pieces published")
                             : COPY_NOT_YET;
  if (sequence != 2 * index + 2)
    return (sequence - 1) / 2 > __atomic_load_n (&header->published, __ATOMIC_ACQUIRE)
           ? broken (reader, "hold a slot ahead of the pieces published") : COPY_OVERTAKEN;
  guint64 offset = __atomic_load_n (&slot->offset, __ATOMIC_RELAXED);
  guint32 size = __atomic_load_n (&slot->size, __ATOMIC_RELAXED);
  guint32 flags = __atomic_load_n (&slot->flags, __ATOMIC_RELAXED);
  guint64 data_end = __atomic_load_n (&header->data_end, __ATOMIC_ACQUIRE);
  *piece = (SharedPiece) { index, (flags & FLAG_CLUSTER) != 0,
                           __atomic_load_n (&slot->timecode, __ATOMIC_RELAXED), size };
  /* Fields that do not fit may be a copy mixed with the next piece's:
   * nothing is copied by them, and the sequence tells which they are. */
  const gchar *fault = slot_fault (frames, offset, size, flags, data_end);
  gboolean reclaimed = fault == NULL && data_end - offset > frames->data_size;
  if (fault == NULL && !reclaimed)
    {
      g_byte_array_set_size (data, size);
      copy_from_ring (frames, offset, data->data, size);
    }
  /* Whatever changed meanwhile is seen after the copy. */
  __atomic_thread_fence (__ATOMIC_ACQUIRE);
  if (__atomic_load_n (&slot->sequence, __ATOMIC_ACQUIRE) != sequence)
    return COPY_OVERTAKEN;
  if (fault != NULL)
    return broken (reader, fault);
  if (reclaimed
      || __atomic_load_n (&header->data_end, __ATOMIC_ACQUIRE) - offset > frames->data_size)
    return COPY_OVERTAKEN;
  return COPY_DONE;
}

/* The newest cluster start, checked against the count read after it
 * (which the writer raises after it names the cluster start: it may
 * still be its index); FALSE for a ring broken. */
static gboolean
read_latest_cluster (SharedReader *reader, guint64 *cluster, guint64 *published)
{
  const Header *header = reader->frames->header;

  *cluster = __atomic_load_n (&header->latest_cluster, __ATOMIC_ACQUIRE);
  *published = __atomic_load_n (&header->published, __ATOMIC_ACQUIRE);
  if (*cluster == NO_PIECE || *cluster <= *published)
    return TRUE;
  broken (reader, "name a cluster start not published");
  return FALSE;
}

/* Moves READER on to the newest cluster start if it is ahead of it,
 * otherwise to the next piece to come; until it reads a cluster's start
 * it then passes over what it reads. */
static void
skip_ahead (SharedReader *reader)
{
  guint64 cluster, published;

  if (!read_latest_cluster (reader, &cluster, &published))
    return;
  guint64 to = cluster != NO_PIECE && cluster > reader->next ? cluster : published;
  if (to > reader->next)
    reader->skipped += to - reader->next;
  reader->next = to;
  reader->started = FALSE;
}

void
shared_reader_init (SharedReader *reader, SharedFrames *frames)
{
  Guard guard;
  guint64 cluster, published;

  *reader = (SharedReader) { frames, 0, FALSE, 0, NULL };
  if (sigsetjmp (guard.jump, 0) != 0)
    {
      guard_caught (&guard);
      reader->fault = "were cut short";
      mark_broken (frames);
      return;
    }
  guard_enter (&guard, frames);
  if (read_latest_cluster (reader, &cluster, &published))
    reader->next = cluster != NO_PIECE ? cluster : published;
  guard_leave (&guard);
}

/* Sleeps until a piece after NEXT is published, or TIMEOUT_MS pass. */
static void
wait_for_piece (Header *header, guint64 next, gint timeout_ms)
{
  struct timespec timeout = { timeout_ms / 1000, (timeout_ms % 1000) * 1000000L };

  /* Set before the futex word is read: a writer that bumps it after that
   * sees the mark and wakes. */
  __atomic_store_n (&header->sleepers, 1, __ATOMIC_SEQ_CST);
  guint32 wake = __atomic_load_n (&header->wake, __ATOMIC_SEQ_CST);
  if (__atomic_load_n (&header->published, __ATOMIC_SEQ_CST) <= next
      && __atomic_load_n (&header->state, __ATOMIC_SEQ_CST) == STATE_OPEN)
    syscall (SYS_futex, &header->wake, FUTEX_WAIT, wake, &timeout, NULL, 0);
}

static SharedReadResult
read_next (SharedReader *reader, SharedPiece *piece, GByteArray *data, gint timeout_ms)
{
  Header *header = reader->frames->header;
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;

  while (reader->fault == NULL)
    {
      /* The state first: closed, it comes after the last piece's count. */
      guint32 state = __atomic_load_n (&header->state, __ATOMIC_ACQUIRE);
      guint64 published = __atomic_load_n (&header->published, __ATOMIC_ACQUIRE);
      if (state != STATE_OPEN && state != STATE_CLOSED)
        {
          broken (reader, state == STATE_BROKEN ? "were found broken"
                                                : "hold a state of no meaning");
          break;
        }
      switch (copy_piece (reader, reader->next, published, piece, data))
        {
        case COPY_DONE:
          reader->next++;
          reader->started = reader->started || piece->cluster;
          if (reader->started)
            return SHARED_READ_PIECE;
          /* Never the rest of a cluster whose start it did not hand on. */
          reader->skipped++;
          continue;
        case COPY_OVERTAKEN:
          {
            /* What overtook it was counted in what it reads next. */
            guint64 was = reader->next;
            skip_ahead (reader);
            if (reader->fault == NULL && reader->next <= was)
              broken (reader, "overtook a reader by no piece");
            continue;
          }
        case COPY_BROKEN:
          continue;
        case COPY_NOT_YET:
          break;
        }
      if (state == STATE_CLOSED && published <= reader->next)
        return SHARED_READ_CLOSED;
      gint64 left = deadline - g_get_monotonic_time ();
      if (left <= 0)
        return SHARED_READ_NONE;
      wait_for_piece (header, reader->next, (gint) MAX (1, left / 1000));
    }
  return SHARED_READ_BROKEN;
}

SharedReadResult
shared_reader_next (SharedReader *reader, SharedPiece *piece, GByteArray *data, gint timeout_ms)
{
  Guard guard;

  if (reader->fault != NULL)
    return SHARED_READ_BROKEN;
  if (sigsetjmp (guard.jump, 0) != 0)
    {
      guard_caught (&guard);
      reader->fault = "were cut short";
      mark_broken (reader->frames);
      return SHARED_READ_BROKEN;
    }
  guard_enter (&guard, reader->frames);
  SharedReadResult result = read_next (reader, piece, data, timeout_ms);
  guard_leave (&guard);
  return result;
}
