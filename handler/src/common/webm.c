/* A cluster's start in WebM bytes: see webm.h. */
#include "webm.h"

/* Walks the opening bytes of a cluster or block with one cursor that each successful number read
   moves on, so IDs and sizes are read in the order they lie. The timecode's place found this way
   lets its value be overwritten later without parsing again. */
#define CLUSTER_ID 0x1F43B675u
#define TIMECODE_ID 0xE7u
#define SIMPLE_BLOCK_ID 0xA3u

gboolean
webm_read_number (const guint8 *data, gsize size, gsize *at, gboolean keep_marker,
                  guint64 *value)
{
  /* A zero first byte has no marker bit: the length would come out as 9, past EBML's 8. */
  if (*at >= size || data[*at] == 0)
    return FALSE;
  /* The length is told by the first byte's leading zeros. */
  gsize length = 8 - (gsize) g_bit_nth_msf (data[*at], -1);
  if (length > size - *at)
    return FALSE;
  /* For 0x40 0x02 the length is 2, the mask 0x3F and the number 2; a lone 0xFF gives 0x7F, all
     ones, so unknown. */
  guint64 number = keep_marker ? data[*at] : data[*at] & (0xFFu >> length);
  gboolean ones = number == (0xFFu >> length);
  for (gsize i = 1; i < length; i++)
    {
      number = number << 8 | data[*at + i];
      ones = ones && data[*at + i] == 0xFF;
    }
  *at += length;
  *value = !keep_marker && ones ? G_MAXUINT64 : number;
  return TRUE;
}

gboolean
webm_cluster_start (const guint8 *data, gsize size, WebmTimecode *timecode)
{
  gsize at = 0;
  guint64 id, length;

  /* The cluster's own size (unknown, for a live stream) is not used. */
  if (!webm_read_number (data, size, &at, TRUE, &id) || id != CLUSTER_ID
      || !webm_read_number (data, size, &at, FALSE, &length)
      || !webm_read_number (data, size, &at, TRUE, &id) || id != TIMECODE_ID
      || !webm_read_number (data, size, &at, FALSE, &length)
      || length == 0 || length > 8 || length > size - at)
    return FALSE;
  timecode->offset = at;
  timecode->length = (gsize) length;
  timecode->value = 0;
  for (gsize i = 0; i < length; i++)
    timecode->value = timecode->value << 8 | data[at + i];
  return TRUE;
}

guint64
webm_block_track (const guint8 *data, gsize size)
{
  gsize at = 0;
  guint64 id, length, track;

  if (!webm_read_number (data, size, &at, TRUE, &id) || id != SIMPLE_BLOCK_ID
      || !webm_read_number (data, size, &at, FALSE, &length)
      || !webm_read_number (data, size, &at, FALSE, &track))
    return 0;
  return track;
}

gboolean
webm_set_timecode (guint8 *data, const WebmTimecode *timecode, guint64 value)
{
  /* The length is tested first, as shifting 64 bits by 64 is undefined; with 2 bytes, 65536 >> 16
     leaves 1 and is refused before any write. */
  if (timecode->length < 8 && value >> (8 * timecode->length) != 0)
    return FALSE;
  for (gsize i = timecode->length; i > 0; i--, value >>= 8)
    data[timecode->offset + i - 1] = (guint8) value;
  return TRUE;
}
