/* The shared ring of encoded frames; the layout is in docs/shared-frames.md,
 * and every change to it raises SHARED_FRAMES_VERSION. */
#define _GNU_SOURCE
#include "shared-frames.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/futex.h>

#include <glib/gstdio.h>

#define MAGIC "TVFRAMES"
/* Room for each track's caps, with its codec headers as hex. */
#define CAPS_SIZE 32768
#define NO_FRAME G_MAXUINT64

enum
{
  STATE_OPEN = 1,
  STATE_CLOSED = 2,
};

/* Every field at a fixed offset on both 32- and 64-bit builds. */
typedef struct
{
  gchar magic[8];
  guint32 version;
  guint32 slot_count;
  guint64 data_size;
  guint32 state;
  guint32 wake;                /* futex word: bumped at each frame */
  guint32 waiters;             /* readers asleep on it */
  guint32 reserved;
  guint64 published;           /* frames published: the next one's index */
  guint64 latest_key;          /* the newest video key frame's index, or NO_FRAME */
  guint64 data_end;            /* ring bytes claimed so far, never wrapped */
  gchar caps[SHARED_TRACK_COUNT][CAPS_SIZE];
} Header;

typedef struct
{
  guint64 sequence;            /* 2i+1 while frame i is written, 2i+2 once it is whole */
  guint64 offset;              /* where its bytes start, counted as data_end is */
  guint64 pts, duration;
  guint32 size;
  guint32 track_and_key;       /* track << 1 | key */
} Slot;

G_STATIC_ASSERT (G_STRUCT_OFFSET (Header, caps) == 64);
G_STATIC_ASSERT (sizeof (Slot) == 40);

struct _SharedFrames
{
  Header *header;
  Slot *slots;
  guint8 *data;
  gsize map_size;
};

static gsize
map_size_for (guint32 slot_count, guint64 data_size)
{
  return sizeof (Header) + (gsize) slot_count * sizeof (Slot) + data_size;
}

static SharedFrames *
map_file (int fd, gsize size, guint32 slot_count, GError **error)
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
  frames->data = (guint8 *) (frames->slots + slot_count);
  frames->map_size = size;
  return frames;
}

SharedFrames *
shared_frames_create (int fd, guint slot_count, gsize data_size, const gchar *video_caps,
                      const gchar *audio_caps, GError **error)
{
  const gchar *caps[SHARED_TRACK_COUNT] = { video_caps, audio_caps };
  gsize size = map_size_for (slot_count, data_size);

  for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
    if (caps[track] != NULL && strlen (caps[track]) >= CAPS_SIZE)
      {
        g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_NOSPC,
                     "The stream's caps do not fit the shared frames");
        return NULL;
      }
  /* The empty file grows zeroed: no slot holds a frame yet. */
  if (ftruncate (fd, (off_t) size) != 0)
    {
      int saved = errno;
      g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved),
                   "Cannot size the shared frames: %s", g_strerror (saved));
      return NULL;
    }
  SharedFrames *frames = map_file (fd, size, slot_count, error);
  if (frames == NULL)
    return NULL;
  Header *header = frames->header;
  memcpy (header->magic, MAGIC, sizeof header->magic);
  header->version = SHARED_FRAMES_VERSION;
  header->slot_count = slot_count;
  header->data_size = data_size;
  header->latest_key = NO_FRAME;
  for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
    if (caps[track] != NULL)
      strcpy (header->caps[track], caps[track]);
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

/* The header as readers may trust it: this layout, sizes that fit. */
static gboolean
check_header (const Header *header, gsize file_size, GError **error)
{
  if (memcmp (header->magic, MAGIC, sizeof header->magic) != 0
      || __atomic_load_n (&header->state, __ATOMIC_ACQUIRE) == 0)
    return layout_error (error, "are not written yet");
  if (header->version != SHARED_FRAMES_VERSION)
    return layout_error (error, "are of another version");
  if (header->slot_count == 0 || header->data_size == 0
      || header->data_size > file_size
      || sizeof (Header) + (guint64) header->slot_count * sizeof (Slot) + header->data_size
         != file_size)
    return layout_error (error, "have sizes that do not fit their file");
  for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
    if (memchr (header->caps[track], '\0', CAPS_SIZE) == NULL)
      return layout_error (error, "have caps that do not end");
  return TRUE;
}

SharedFrames *
shared_frames_open (int fd, GError **error)
{
  struct stat status;

  if (fstat (fd, &status) != 0 || (gsize) status.st_size < sizeof (Header))
    {
      layout_error (error, "are not written yet");
      return NULL;
    }
  /* Writable: readers write their sleeping count beside the futex word. */
  SharedFrames *frames = map_file (fd, (gsize) status.st_size, 0, error);
  if (frames == NULL)
    return NULL;
  if (!check_header (frames->header, (gsize) status.st_size, error))
    {
      shared_frames_free (frames);
      return NULL;
    }
  frames->data = (guint8 *) (frames->slots + frames->header->slot_count);
  return frames;
}

const gchar *
shared_frames_caps (const SharedFrames *frames, SharedTrack track)
{
  const gchar *caps = frames->header->caps[track];
  return caps[0] != '\0' ? caps : NULL;
}

static void
wake_readers (Header *header)
{
  __atomic_add_fetch (&header->wake, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n (&header->waiters, __ATOMIC_SEQ_CST) > 0)
    syscall (SYS_futex, &header->wake, FUTEX_WAKE, INT_MAX, NULL, NULL, 0);
}

/* Copies between the ring and a flat buffer, across the ring's end. */
static void
copy_to_ring (SharedFrames *frames, guint64 offset, const guint8 *data, gsize size)
{
  gsize start = (gsize) (offset % frames->header->data_size);
  gsize first = MIN (size, frames->header->data_size - start);

  memcpy (frames->data + start, data, first);
  memcpy (frames->data, data + first, size - first);
}

static void
copy_from_ring (const SharedFrames *frames, guint64 offset, guint8 *data, gsize size)
{
  gsize start = (gsize) (offset % frames->header->data_size);
  gsize first = MIN (size, frames->header->data_size - start);

  memcpy (data, frames->data + start, first);
  memcpy (data + first, frames->data, size - first);
}

void
shared_frames_publish (SharedFrames *frames, const SharedFrame *frame, const guint8 *data)
{
  Header *header = frames->header;
  guint64 index = header->published;
  Slot *slot = &frames->slots[index % header->slot_count];
  guint64 offset = header->data_end;

  if (frame->size > header->data_size || frame->size > G_MAXUINT32)
    {
      g_warning ("A frame of %" G_GSIZE_FORMAT " bytes does not fit the shared frames",
                 frame->size);
      return;
    }
  /* The slot and the bytes are marked taken before they change, so that
   * a reader copying either sees that they did. */
  __atomic_store_n (&slot->sequence, 2 * index + 1, __ATOMIC_RELAXED);
  __atomic_store_n (&header->data_end, offset + frame->size, __ATOMIC_RELAXED);
  __atomic_thread_fence (__ATOMIC_RELEASE);
  copy_to_ring (frames, offset, data, frame->size);
  slot->offset = offset;
  slot->pts = frame->pts;
  slot->duration = frame->duration;
  slot->size = (guint32) frame->size;
  slot->track_and_key = (guint32) frame->track << 1 | (frame->key ? 1 : 0);
  __atomic_store_n (&slot->sequence, 2 * index + 2, __ATOMIC_RELEASE);
  if (frame->track == SHARED_TRACK_VIDEO && frame->key)
    __atomic_store_n (&header->latest_key, index, __ATOMIC_RELEASE);
  __atomic_store_n (&header->published, index + 1, __ATOMIC_RELEASE);
  wake_readers (header);
}

void
shared_frames_close (SharedFrames *frames)
{
  __atomic_store_n (&frames->header->state, STATE_CLOSED, __ATOMIC_RELEASE);
  wake_readers (frames->header);
}

void
shared_frames_free (SharedFrames *frames)
{
  munmap (frames->header, frames->map_size);
  g_free (frames);
}

/* How far back from a key frame a reader looks for audio of its time. */
#define AUDIO_LOOKBACK 64

typedef enum
{
  COPY_DONE,
  COPY_NOT_YET,
  COPY_OVERTAKEN,
} CopyResult;

static CopyResult copy_frame (const SharedFrames *frames, guint64 index, SharedFrame *frame,
                              GByteArray *data);

/* The video encoder takes longer than the audio's: audio from the key
 * frame's time on is published before it. Returns the index of the first
 * such frame (KEY itself without any) and stores the key frame's time in
 * START_PTS. */
static guint64
first_of_key_time (const SharedFrames *frames, guint64 key, guint64 *start_pts)
{
  g_autoptr (GByteArray) data = g_byte_array_new ();
  SharedFrame frame;
  guint64 first = key;

  *start_pts = NO_FRAME;
  if (copy_frame (frames, key, &frame, data) != COPY_DONE)
    return key;
  *start_pts = frame.pts;
  for (guint64 index = key; index > 0 && key - index < AUDIO_LOOKBACK; index--)
    {
      if (copy_frame (frames, index - 1, &frame, data) != COPY_DONE)
        break;
      if (frame.track != SHARED_TRACK_AUDIO)
        continue;
      if (frame.pts == NO_FRAME || frame.pts < *start_pts)
        break;
      first = index - 1;
    }
  return first;
}

/* Moves READER on to frame TO: until the next video key frame, it then
 * passes over what it reads, but for the audio of that frame's time when
 * TO is a key frame and EARLIER_AUDIO asks for it (a stream without video
 * starts anywhere). */
static void
restart_at (SharedReader *reader, guint64 to, gboolean earlier_audio)
{
  reader->start_pts = NO_FRAME;
  if (earlier_audio)
    to = first_of_key_time (reader->frames, to, &reader->start_pts);
  if (to > reader->next)
    reader->skipped += to - reader->next;
  reader->next = to;
  reader->started = shared_frames_caps (reader->frames, SHARED_TRACK_VIDEO) == NULL;
}

/* Where a reader that was overtaken goes on: at the newest key frame if
 * it is still ahead, otherwise at the next frame to come. */
static void
skip_ahead (SharedReader *reader)
{
  const Header *header = reader->frames->header;
  guint64 key = __atomic_load_n (&header->latest_key, __ATOMIC_ACQUIRE);
  guint64 published = __atomic_load_n (&header->published, __ATOMIC_ACQUIRE);

  /* Not with the audio before it: the reader may be held up again while
   * it hands that on, and lose the key frame too. */
  restart_at (reader, key != NO_FRAME && key > reader->next ? key : published, FALSE);
}

void
shared_reader_init (SharedReader *reader, SharedFrames *frames)
{
  const Header *header = frames->header;
  guint64 key = __atomic_load_n (&header->latest_key, __ATOMIC_ACQUIRE);

  *reader = (SharedReader) { frames, 0, FALSE, NO_FRAME, 0 };
  if (key != NO_FRAME)
    restart_at (reader, key, TRUE);
  else
    restart_at (reader, __atomic_load_n (&header->published, __ATOMIC_ACQUIRE), FALSE);
  reader->skipped = 0;
}

/* Copies frame INDEX as a seqlock reader: whole, or not at all. */
static CopyResult
copy_frame (const SharedFrames *frames, guint64 index, SharedFrame *frame, GByteArray *data)
{
  const Header *header = frames->header;
  const Slot *slot = &frames->slots[index % header->slot_count];
  guint64 sequence = __atomic_load_n (&slot->sequence, __ATOMIC_ACQUIRE);

  if (sequence < 2 * index + 2)
    return COPY_NOT_YET;
  if (sequence != 2 * index + 2)
    return COPY_OVERTAKEN;
  guint64 offset = __atomic_load_n (&slot->offset, __ATOMIC_RELAXED);
  guint32 size = MIN (__atomic_load_n (&slot->size, __ATOMIC_RELAXED), header->data_size);
  guint32 track_and_key = __atomic_load_n (&slot->track_and_key, __ATOMIC_RELAXED);
  *frame = (SharedFrame) { index, (SharedTrack) MIN (track_and_key >> 1, SHARED_TRACK_AUDIO),
                           (track_and_key & 1) != 0,
                           __atomic_load_n (&slot->pts, __ATOMIC_RELAXED),
                           __atomic_load_n (&slot->duration, __ATOMIC_RELAXED), size };
  g_byte_array_set_size (data, size);
  copy_from_ring (frames, offset, data->data, size);
  /* Whatever changed meanwhile is seen after the copy. */
  __atomic_thread_fence (__ATOMIC_ACQUIRE);
  if (__atomic_load_n (&slot->sequence, __ATOMIC_RELAXED) != sequence
      || __atomic_load_n (&header->data_end, __ATOMIC_RELAXED) - offset > header->data_size)
    return COPY_OVERTAKEN;
  return COPY_DONE;
}

/* Sleeps until a frame after NEXT is published, or TIMEOUT_MS pass. */
static void
wait_for_frame (Header *header, guint64 next, gint timeout_ms)
{
  struct timespec timeout = { timeout_ms / 1000, (timeout_ms % 1000) * 1000000L };

  __atomic_add_fetch (&header->waiters, 1, __ATOMIC_SEQ_CST);
  guint32 wake = __atomic_load_n (&header->wake, __ATOMIC_SEQ_CST);
  if (__atomic_load_n (&header->published, __ATOMIC_SEQ_CST) <= next
      && __atomic_load_n (&header->state, __ATOMIC_SEQ_CST) == STATE_OPEN)
    syscall (SYS_futex, &header->wake, FUTEX_WAIT, wake, &timeout, NULL, 0);
  __atomic_sub_fetch (&header->waiters, 1, __ATOMIC_SEQ_CST);
}

/* Whether FRAME, read before the reader's first key frame, is handed on:
 * the audio of the key frame's time is. The rest is passed over, counted
 * as skipped unless it is from before the key frame's time. */
static gboolean
take_before_start (SharedReader *reader, const SharedFrame *frame)
{
  gboolean timed = reader->start_pts != NO_FRAME && frame->pts != NO_FRAME;

  if (timed && frame->track == SHARED_TRACK_AUDIO && frame->pts >= reader->start_pts)
    return TRUE;
  if (!timed || frame->pts >= reader->start_pts)
    reader->skipped++;
  return FALSE;
}

SharedReadResult
shared_reader_next (SharedReader *reader, SharedFrame *frame, GByteArray *data, gint timeout_ms)
{
  Header *header = reader->frames->header;
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * 1000;

  for (;;)
    {
      switch (copy_frame (reader->frames, reader->next, frame, data))
        {
        case COPY_DONE:
          reader->next++;
          if (reader->started || (frame->track == SHARED_TRACK_VIDEO && frame->key))
            {
              reader->started = TRUE;
              return SHARED_READ_FRAME;
            }
          if (take_before_start (reader, frame))
            return SHARED_READ_FRAME;
          continue;
        case COPY_OVERTAKEN:
          skip_ahead (reader);
          continue;
        case COPY_NOT_YET:
          break;
        }
      if (__atomic_load_n (&header->state, __ATOMIC_ACQUIRE) == STATE_CLOSED
          && __atomic_load_n (&header->published, __ATOMIC_ACQUIRE) <= reader->next)
        return SHARED_READ_CLOSED;
      gint64 left = deadline - g_get_monotonic_time ();
      if (left <= 0)
        return SHARED_READ_NONE;
      wait_for_frame (header, reader->next, (gint) MAX (1, left / 1000));
    }
}
