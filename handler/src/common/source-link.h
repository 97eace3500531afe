/* The files by which a stream profile's source and its viewers' handlers
 * find each other, in the sources folder of the static configuration:
 *   PROFILE.frames  the source's shared frames (see shared-frames.h)
 *   PROFILE.lock    four byte locks (open file description locks, which
 *                   die with their holder, also by SIGKILL): the source
 *                   holds the first for its life; each viewer holds the
 *                   second, shared; a handler that makes sure a source
 *                   runs holds the third, so that a profile gets one
 *                   source; one that starts it holds the fourth until it
 *                   is ready, so that it counts against the limit of
 *                   sources from the moment it is let in. The file holds
 *                   the source's PID as text, for an operator.
 * The limit of sources is counted, and a new source's place taken, under
 * the lock of the sources folder itself (flock()), so that no two
 * handlers take the last place.
 * No daemon: the first viewer's handler starts the source, which then
 * lives on its own until no viewer has held the lock for its idle time. */
#ifndef STREAM_SOURCE_LINK_H
#define STREAM_SOURCE_LINK_H

#include <glib.h>

#include "profile.h"
#include "shared-frames.h"

/* One process's hold on a profile's files. */
typedef struct
{
  gchar *lock_path, *frames_path;
  int lock_fd;                 /* -1 when not held */
  guint frame_count;           /* source side: the frames its ring keeps */
  guint64 frames_dev, frames_ino; /* viewer side: the frames file mapped */
  SharedFrames *frames;        /* source side: the frames it publishes, once made */
} SourceLink;

/* Viewer side: holds a viewer's place at PROFILE's source in folder DIR,
 * first starting PROGRAM (with the profile's name as its one argument)
 * if no source of it is alive and fewer than MAX_SOURCES are, then maps
 * its frames. Blocks while another handler starts the profile's source,
 * or its source leaves, up to START_SECONDS and a second (see
 * locks_deadline()); a source it starts has START_SECONDS to be ready.
 * Frames it cannot map (found broken, and so marked) make it wait up to
 * 2 s for their source to leave, and start a new one. Returns the frames (free them before source_link_clear()). Errors:
 * HANDLER_ERROR_BUSY at the limit or when a wait ended, naming what was
 * waited for; _INTERNAL, also for a source that did not start. Main
 * thread. */
SharedFrames *source_link_attach (SourceLink *link, const gchar *dir, const gchar *program,
                                  const SourceProfile *profile, guint max_sources,
                                  guint start_seconds, GError **error);
/* Whether the source whose frames LINK mapped still runs (it holds its
 * lock, and its frames are still the profile's). Any thread. */
gboolean source_link_alive (const SourceLink *link);

/* Source side: takes the source's lock of the profile NAME in DIR.
 * Errors: HANDLER_ERROR_UNAVAILABLE when another source holds it,
 * _INTERNAL for the files. */
gboolean source_link_own (SourceLink *link, const gchar *dir, const gchar *name, GError **error);
/* Makes the profile's frames file as a new file, with the stream's
 * HEADER of HEADER_SIZE bytes, and puts it in place once its header is
 * written. Returns the frames, which LINK keeps until
 * source_link_close(). Errors: G_FILE_ERROR, HANDLER_ERROR_INTERNAL.
 * Source side, once, from any one thread. */
SharedFrames *source_link_publish (SourceLink *link, const guint8 *header, gsize header_size,
                                   GError **error);
/* TRUE when no viewer holds its place: the source then holds the
 * viewers' lock, so that none can attach until source_link_resume() or
 * source_link_remove(). Source side. */
gboolean source_link_idle (SourceLink *link);
/* Lets viewers attach again after source_link_idle(). */
void source_link_resume (SourceLink *link);
/* Removes the profile's files (with the viewers' lock held), so that the
 * next viewer starts a new source. Source side, once, as it leaves. */
void source_link_remove (SourceLink *link);
/* Closes the frames that source_link_publish() made, if any (their
 * readers end once they have read them all), and unmaps them. Source
 * side, once nothing publishes into them any more. */
void source_link_close (SourceLink *link);

/* The profile's name, as source_profile_name() spells it, of LINK (made
 * by source_link_attach() or source_link_own()). Free with g_free(). */
gchar *source_link_name (const SourceLink *link);

/* Gives up the locks and frees the paths. */
void source_link_clear (SourceLink *link);

#endif
