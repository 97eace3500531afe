/* What webmmux (the source's muxer, and a recording's) writes otherwise
 * than players want,
 * mended with pad probes on its pads: audio blocks flagged as key frames,
 * a block's header joined to its frame in one buffer, and Opus timed as
 * its blocks are written, so that the blocks come in time order. */
#ifndef STREAM_WEBM_FIXES_H
#define STREAM_WEBM_FIXES_H

#include <gst/gst.h>

typedef struct _WebmFixes WebmFixes;

/* Mends what MUX pushes from its source pad. Returns the fixes, to free
 * with webm_fixes_free() once MUX no longer runs. Any thread. */
WebmFixes *webm_fixes_new (GstElement *mux);
/* The audio track: TRACK is its number in the muxer (which counts its
 * tracks from 1 in the order their pads were requested), its encoded
 * audio leaves PAD (its encoder's source pad, say). Before the muxer
 * writes any of it. */
void webm_fixes_add_audio (WebmFixes *fixes, GstPad *pad, guint track);
void webm_fixes_free (WebmFixes *fixes);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (WebmFixes, webm_fixes_free)

#endif
