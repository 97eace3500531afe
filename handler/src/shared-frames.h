/* The encoded frames of one source, handed to its viewers' handlers
 * through a shared file mapping (layout: docs/shared-frames.md).
 *
 * One writer, the source, publishes frames into a ring and never waits
 * for a reader. Any number of readers follow it; each frame carries a
 * sequence number that a reader checks before and after copying it, so a
 * frame overwritten while it was copied is noticed and never handed on.
 * A reader that falls behind skips to the newest key frame; a new reader
 * starts at it, so it never waits for the next one. */
#ifndef STREAM_SHARED_FRAMES_H
#define STREAM_SHARED_FRAMES_H

#include <glib.h>

/* The layout's version; a mapping of another version is refused. */
#define SHARED_FRAMES_VERSION 1

typedef enum
{
  SHARED_TRACK_VIDEO,
  SHARED_TRACK_AUDIO,
  SHARED_TRACK_COUNT,
} SharedTrack;

/* One encoded frame; times in nanoseconds, G_MAXUINT64 when unknown. */
typedef struct
{
  guint64 index;               /* its place in the stream, from 0; set by the reader */
  SharedTrack track;
  gboolean key;                /* decodable on its own */
  guint64 pts, duration;
  gsize size;
} SharedFrame;

typedef enum
{
  SHARED_READ_FRAME,           /* a whole frame was copied */
  SHARED_READ_NONE,            /* none came within the time given */
  SHARED_READ_CLOSED,          /* the source has closed the stream */
} SharedReadResult;

typedef struct _SharedFrames SharedFrames;

/* Sizes the empty file FD (the caller's; one that no reader has mapped
 * yet, since a mapped file must not shrink) for SLOT_COUNT frames
 * and DATA_SIZE bytes of them, maps it and writes the stream's header:
 * the caps of its video and audio tracks (NULL for a track it lacks),
 * which stay as they are for the stream's life. Returns the writer's
 * mapping. Errors: G_FILE_ERROR. One thread. */
SharedFrames *shared_frames_create (int fd, guint slot_count, gsize data_size,
                                    const gchar *video_caps, const gchar *audio_caps,
                                    GError **error);
/* Maps the file FD (the caller's) written by shared_frames_create() for
 * reading. Errors: G_FILE_ERROR, also for a file of another layout or
 * version. */
SharedFrames *shared_frames_open (int fd, GError **error);
/* The caps of TRACK as the source wrote them, or NULL without one. Owned
 * by the mapping. Any thread. */
const gchar *shared_frames_caps (const SharedFrames *frames, SharedTrack track);
/* Publishes FRAME (its index is ignored) with its SIZE bytes of DATA and
 * wakes the readers. A frame larger than the ring's data is dropped, with
 * a warning. Writer only, one thread. */
void shared_frames_publish (SharedFrames *frames, const SharedFrame *frame, const guint8 *data);
/* Marks the stream closed: its readers end once they have read all of
 * it. Writer only. */
void shared_frames_close (SharedFrames *frames);
/* Unmaps; the file stays. */
void shared_frames_free (SharedFrames *frames);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (SharedFrames, shared_frames_free)

/* One reader's place in a mapping. */
typedef struct
{
  SharedFrames *frames;
  guint64 next;                /* the index of the next frame to read */
  gboolean started;            /* a video key frame (or, without video, any frame) was read */
  guint64 start_pts;           /* the time of the key frame it goes on at, G_MAXUINT64 if none */
  guint64 skipped;             /* frames passed over since the start */
} SharedReader;

/* Places READER at the newest key frame of FRAMES, which must outlive it,
 * with the audio of its time on that came before it; without one yet, it
 * waits for the first. */
void shared_reader_init (SharedReader *reader, SharedFrames *frames);
/* Copies the next frame into FRAME and DATA (resized to it), waiting up
 * to TIMEOUT_MS for one. A reader that the writer has overtaken goes on
 * at the newest key frame, adding the frames it passed to its skipped
 * count; until its first key frame it passes over the others likewise.
 * One thread per reader; readers need no lock among each other. */
SharedReadResult shared_reader_next (SharedReader *reader, SharedFrame *frame, GByteArray *data,
                                     gint timeout_ms);

#endif
