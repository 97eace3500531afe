/* A viewer's feed: a thread of its own that reads its source's shared
 * frames and pushes them into the stream's app sources, timed from the
 * viewer's join. When the source closes its stream or dies, or its shared
 * frames are found broken, the feed ends the stream (end of stream on
 * every app source), with a console line. The frames it passes
 * over when it falls behind are counted in the counter store. */
#ifndef STREAM_FEED_H
#define STREAM_FEED_H

#include <gst/gst.h>

#include "shared-frames.h"
#include "source-link.h"

typedef struct _Feed Feed;

/* Starts feeding the frames of FRAMES into SOURCES (an appsrc per
 * SharedTrack, NULL for a track the stream does not send). FRAMES, LINK
 * and the elements must outlive the feed. Main thread. */
Feed *feed_start (SharedFrames *frames, const SourceLink *link,
                  GstElement *sources[SHARED_TRACK_COUNT]);
/* Stops the thread and frees; the app sources must no longer block (their
 * pipeline is stopped). Main thread. */
void feed_free (Feed *feed);

#endif
