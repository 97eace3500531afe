/* The few WebM (Matroska) elements that the source and the viewers'
 * handlers look at in the muxer's output, without a parser of their own
 * for the rest. */
#ifndef STREAM_WEBM_H
#define STREAM_WEBM_H

#include <glib.h>

/* The smallest VP8 picture that webmmux takes (its video pad's template:
 * tests/handler/test-webm-fixes.c checks it against the installed one). */
#define WEBM_MIN_WIDTH 16
#define WEBM_MIN_HEIGHT 16

/* Where a cluster's Timecode lies in the start of a cluster. */
typedef struct
{
  gsize offset;                /* of its value */
  gsize length;                /* of its value, 1 to 8 bytes, big-endian */
  guint64 value;               /* in the segment's ticks (ms for the muxer's) */
} WebmTimecode;

/* The EBML variable-length number at DATA[*AT], within SIZE bytes: an
 * element's ID with its length marker kept (KEEP_MARKER), or a size
 * without it, all ones (unknown) as G_MAXUINT64. Moves *AT past it; FALSE
 * when it does not end within SIZE. Any thread. */
gboolean webm_read_number (const guint8 *data, gsize size, gsize *at, gboolean keep_marker,
                           guint64 *value);
/* Whether the SIZE bytes of DATA begin a Cluster whose first element is
 * its Timecode, found whole within them; fills TIMECODE if so. Reads
 * nothing past SIZE. Any thread. */
gboolean webm_cluster_start (const guint8 *data, gsize size, WebmTimecode *timecode);
/* The track number of the SimpleBlock that the SIZE bytes of DATA begin
 * with, or 0 for anything else. Reads nothing past SIZE. Any thread. */
guint64 webm_block_track (const guint8 *data, gsize size);
/* Writes VALUE into the Timecode that TIMECODE found in DATA, in the
 * same length (so that no size before it changes); FALSE, with DATA as
 * it was, when it needs more bytes than the element has. */
gboolean webm_set_timecode (guint8 *data, const WebmTimecode *timecode, guint64 value);

#endif
