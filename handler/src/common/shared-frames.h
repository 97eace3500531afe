/* The WebM stream of one source, muxed once and handed to its viewers'
 * handlers through a shared file mapping (layout: docs/shared-frames.md).
 *
 * The stream's header (EBML, Segment, Info, Tracks) stays in the file for
 * the stream's life; after it come pieces, each as the muxer wrote it: a
 * cluster's start (at a video key frame) or a block. One writer, the
 * source, publishes pieces into a ring and never waits for a reader. Any
 * number of readers follow it; each piece carries a sequence number that
 * a reader checks before and after copying it, so a piece overwritten
 * while it was copied is noticed and never handed on. A reader that falls
 * behind skips to the newest cluster start; a new reader starts at it, so
 * it never waits for the next one.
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
#define SHARED_FRAMES_VERSION 3

/* The most bytes of the stream's header a ring holds. */
#define SHARED_FRAMES_HEADER_ROOM 65536

/* One piece of the stream. */
typedef struct
{
  guint64 index;               /* its place in the stream, from 0; set by the reader */
  gboolean cluster;            /* it starts a cluster */
  guint64 timecode;            /* the timecode of the cluster it starts or lies in */
  gsize size;
} SharedPiece;

typedef enum
{
  SHARED_READ_PIECE,           /* a whole piece was copied */
  SHARED_READ_NONE,            /* none came within the time given */
  SHARED_READ_CLOSED,          /* the source has closed the stream */
  SHARED_READ_BROKEN,          /* the ring is broken (SharedReader.fault says how) */
} SharedReadResult;

typedef struct _SharedFrames SharedFrames;

/* Sizes the empty file FD (the caller's; one that no reader has mapped
 * yet, since a mapped file must not shrink) for SLOT_COUNT pieces and
 * DATA_SIZE bytes of them, maps it and writes the stream's HEADER
 * (HEADER_SIZE bytes, at most SHARED_FRAMES_HEADER_ROOM), which stays as
 * it is for the stream's life. Returns the writer's mapping. Errors:
 * G_FILE_ERROR. One thread. */
SharedFrames *shared_frames_create (int fd, guint slot_count, gsize data_size,
                                    const guint8 *header, gsize header_size, GError **error);
/* Maps the file FD (the caller's) written by shared_frames_create() for
 * reading, keeping the ring's sizes and the stream's header as they were
 * checked here. Errors: G_FILE_ERROR, also for a file of another layout or
 * version; a ring of this version that is not as its writer made it is
 * marked broken, so that its writer stops. */
SharedFrames *shared_frames_open (int fd, GError **error);
/* The stream's header as the source wrote it, its length in SIZE. Owned
 * by FRAMES (a copy made when it was mapped). Any thread. */
const guint8 *shared_frames_header (const SharedFrames *frames, gsize *size);
/* Publishes PIECE (its index is ignored) with its SIZE bytes of DATA and,
 * with WAKE, wakes the readers; without, a reader that sleeps sees it
 * when a later piece wakes it (or its wait times out), and one that does
 * not, at once. A piece larger than the ring's data is dropped, with a
 * warning, an empty one silently. Nothing is published once the ring is
 * at fault (see shared_frames_fault()). Writer only, one thread. */
void shared_frames_publish (SharedFrames *frames, const SharedPiece *piece, const guint8 *data,
                            gboolean wake);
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
  guint64 next;                /* the index of the next piece to read */
  gboolean started;            /* a cluster's start was read since the last skip */
  guint64 skipped;             /* pieces passed over since the start */
  const gchar *fault;          /* how the ring was found broken, or NULL; a static string */
} SharedReader;

/* Places READER at the newest cluster start of FRAMES, which must outlive
 * it; without one yet, it waits for the first. A ring found broken
 * meanwhile makes its first shared_reader_next() return
 * SHARED_READ_BROKEN. */
void shared_reader_init (SharedReader *reader, SharedFrames *frames);
/* Copies the next piece into PIECE and DATA (resized to it), waiting up
 * to TIMEOUT_MS for one. A reader that the writer has overtaken goes on
 * at the newest cluster start, adding the pieces it passed to its skipped
 * count; until it reads a cluster's start it passes over the others
 * likewise, so it hands on whole clusters only. Once the ring is found
 * broken, every call returns SHARED_READ_BROKEN. One thread per reader;
 * readers need no lock among each other. A reader catches the bus error
 * that a file cut under it gives (a SIGBUS handler, installed once per
 * process, which passes on any other). */
SharedReadResult shared_reader_next (SharedReader *reader, SharedPiece *piece, GByteArray *data,
                                     gint timeout_ms);

G_END_DECLS

#endif
