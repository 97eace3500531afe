/* The encoded frames of one source, handed to its viewers' handlers
 * through a shared file mapping (layout: docs/shared-frames.md).
 *
 * One writer, the source, publishes frames into a ring and never waits
 * for a reader. Any number of readers follow it; each frame carries a
 * sequence number that a reader checks before and after copying it, so a
 * frame overwritten while it was copied is noticed and never handed on.
 * A reader that falls behind skips to the newest key frame; a new reader
 * starts at it, so it never waits for the next one.
 *
 * Nothing a reader reads from the file is trusted: another process may
 * write anything into it, or cut it short, and the reader then finds the
 * ring broken (SHARED_READ_BROKEN) rather than crash or hand on what it
 * cannot check. A ring found broken is marked so: its writer then stops
 * publishing (shared_frames_fault()) and its readers end. */
#ifndef STREAM_SHARED_FRAMES_H
#define STREAM_SHARED_FRAMES_H

#include <glib.h>

G_BEGIN_DECLS

/* The layout's version; a mapping of another version is refused. */
#define SHARED_FRAMES_VERSION 2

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
  SHARED_READ_BROKEN,          /* the ring is broken (SharedReader.fault says how) */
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
 * reading, keeping the ring's sizes and caps as they were checked here.
 * Errors: G_FILE_ERROR, also for a file of another layout or version; a
 * ring of this version that is not as its writer made it is marked broken,
 * so that its writer stops. */
SharedFrames *shared_frames_open (int fd, GError **error);
/* The caps of TRACK as the source wrote them, or NULL without one. Owned
 * by FRAMES (a copy made when it was mapped). Any thread. */
const gchar *shared_frames_caps (const SharedFrames *frames, SharedTrack track);
/* Publishes FRAME (its index is ignored) with its SIZE bytes of DATA and
 * wakes the readers. A frame larger than the ring's data is dropped, with
 * a warning, an empty one silently. Nothing is published once the ring is
 * at fault (see shared_frames_fault()). Writer only, one thread. */
void shared_frames_publish (SharedFrames *frames, const SharedFrame *frame, const guint8 *data);
/* Why the writer of FRAMES no longer publishes: a reader found the ring
 * broken, another process changed its header, or its file was cut short.
 * NULL while the ring is sound. A static string. Writer only. */
const gchar *shared_frames_fault (const SharedFrames *frames);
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
  const gchar *fault;          /* how the ring was found broken, or NULL; a static string */
} SharedReader;

/* Places READER at the newest key frame of FRAMES, which must outlive it,
 * with the audio of its time on that came before it; without one yet, it
 * waits for the first. A ring found broken meanwhile makes its first
 * shared_reader_next() return SHARED_READ_BROKEN. */
void shared_reader_init (SharedReader *reader, SharedFrames *frames);
/* Copies the next frame into FRAME and DATA (resized to it), waiting up
 * to TIMEOUT_MS for one. A reader that the writer has overtaken goes on
 * at the newest key frame, adding the frames it passed to its skipped
 * count; until its first key frame it passes over the others likewise.
 * Once the ring is found broken, every call returns SHARED_READ_BROKEN.
 * One thread per reader; readers need no lock among each other. A reader
 * catches the bus error that a file cut under it gives (a SIGBUS handler,
 * installed once per process, which passes on any other). */
SharedReadResult shared_reader_next (SharedReader *reader, SharedFrame *frame, GByteArray *data,
                                     gint timeout_ms);

G_END_DECLS

#endif
