/* A live viewer's stream: the WebM that its profile's source muxed once,
 * copied from the shared frames to the response by a thread of its own,
 * without a pipeline. It writes the stream's header, then whole clusters
 * from the newest cluster start on, each cluster's timecode made the
 * viewer's own (counted from its first cluster, so that players start
 * near zero); the pieces there at once go out in one write. A write
 * blocks while the client does not read; the source goes on meanwhile,
 * and a viewer that has fallen behind its ring goes on at the newest
 * cluster start, the pieces it passed over counted in the counter store
 * with the bytes it sent. When the source closes its stream
 * or dies, or its shared frames are found broken, the copy ends with a
 * console line. */
#ifndef STREAM_LIVE_H
#define STREAM_LIVE_H

#include <glib.h>

#include "shared-frames.h"
#include "source-link.h"

typedef struct _Live Live;

/* Called once, from the main loop, when the copy ended by itself: the
 * source's stream ended, or the client is gone. */
typedef void (*LiveEndFunc) (gpointer user_data);

/* Starts copying FRAMES, of the source at LINK (both must outlive the
 * copy), to the file descriptor FD. Main thread. */
Live *live_start (SharedFrames *frames, const SourceLink *link, int fd, LiveEndFunc on_end,
                  gpointer user_data);
/* Ends the copy after the piece being written, then calls ON_END. Main
 * thread. */
void live_finish (Live *live);
/* Stops the copy and frees. Waits for the thread, which a client that
 * stopped reading can hold in its write for good. Main thread. */
void live_free (Live *live);

#endif
