/* The recordings list: see recordings.h. */
#include "recordings.h"

#include <stdio.h>
#include <string.h>

#include <glib/gstdio.h>
#include <gst/gst.h>

#include "response.h"
#include "webm.h"

/* The head of a file holds its Info and Tracks, before the first Cluster. */
#define HEAD_BYTES 16384
/* A recording named by a number below this is not named by its start. */
#define FIRST_TIME 1000000000u

/* Matroska's element IDs, with their length marker. */
#define ID_SEGMENT 0x18538067
#define ID_INFO 0x1549A966
#define ID_TIMESCALE 0x2AD7B1
#define ID_DURATION 0x4489
#define ID_TRACKS 0x1654AE6B
#define ID_TRACK 0xAE
#define ID_CODEC 0x86
#define ID_DEFAULT_DURATION 0x23E383
#define ID_VIDEO 0xE0
#define ID_WIDTH 0xB0
#define ID_HEIGHT 0xBA
#define ID_CLUSTER 0x1F43B675

/* What read_elements() gathers from a file's head. The last two fields are scratch for the track
   being read and are reset at each new track. */
typedef struct
{
  guint64 timescale;           /* nanoseconds per unit of Duration */
  gdouble duration;            /* units */
  guint width, height;
  guint64 frame_ns;            /* the video's default duration */
  const gchar *audio;          /* static */
  /* Of the track being read. */
  gboolean video;
  /* Kept apart from frame_ns until the track is known to be video, so that an audio track's
     default duration cannot replace the video's. */
  guint64 track_frame_ns;
} Head;

/* Big-endian, as Matroska stores numbers: the bytes 0F 42 40 give 1000000. No bytes give 0, and
   bytes after the eighth are ignored. */
static guint64
read_unsigned (const guint8 *data, gsize length)
{
  guint64 value = 0;
  for (gsize i = 0; i < length && i < 8; i++)
    value = value << 8 | data[i];
  return value;
}

/* Matroska floats are 4 or 8 bytes long. The bits are copied into a variable of the matching
   width, since a cast would convert the number instead; any other length gives 0. */
static gdouble
read_float (const guint8 *data, gsize length)
{
  guint64 bits = read_unsigned (data, length);
  if (length == 4)
    {
      guint32 narrow = (guint32) bits;
      gfloat value;
      memcpy (&value, &narrow, sizeof value);
      return value;
    }
  gdouble value;
  memcpy (&value, &bits, sizeof value);
  return length == 8 ? value : 0;
}

/* Stores one leaf element's value; DATA must hold all LENGTH bytes. Unknown elements are ignored. */
static void
take_value (Head *head, guint64 id, const guint8 *data, gsize length)
{
  switch (id)
    {
    case ID_TIMESCALE: head->timescale = read_unsigned (data, length); break;
    case ID_DURATION: head->duration = read_float (data, length); break;
    case ID_WIDTH: head->width = (guint) read_unsigned (data, length); break;
    case ID_HEIGHT: head->height = (guint) read_unsigned (data, length); break;
    case ID_DEFAULT_DURATION: head->track_frame_ns = read_unsigned (data, length); break;
    case ID_CODEC:
      /* The muxer writes the string's terminating zero too. */
      if (memchr (data, '\0', length) != NULL)
        length = (gsize) ((const guint8 *) memchr (data, '\0', length) - data);
      /* The length is compared after the cut above, so "V_VP8" with its zero, 6 bytes, counts as 5
         and matches. Another codec leaves video FALSE and audio as it was. */
      head->video = length == 5 && memcmp (data, "V_VP8", 5) == 0;
      if (length == 6 && memcmp (data, "A_OPUS", 6) == 0)
        head->audio = "opus";
      else if (length == 8 && memcmp (data, "A_VORBIS", 8) == 0)
        head->audio = "vorbis";
      break;
    default: break;
    }
}

/* The elements of DATA from AT to END, into HEAD; the containers it needs
 * are entered. FALSE at the first Cluster (nothing more to read). */
static gboolean
read_elements (Head *head, const guint8 *data, gsize at, gsize end)
{
  guint64 id, size;

  while (webm_read_number (data, end, &at, TRUE, &id)
         && webm_read_number (data, end, &at, FALSE, &size))
    {
      /* The FALSE passes up through every level of the recursion, so the whole read ends here. */
      if (id == ID_CLUSTER)
        return FALSE;
      /* An element may reach past the bytes read: a Segment of several megabytes is entered only
         up to END. Comparing with what is left, instead of adding first, keeps a huge size from
         overflowing. */
      gsize stop = size > end - at ? end : at + size;
      if (id == ID_TRACK)
        {
          head->video = FALSE;
          head->track_frame_ns = 0;
        }
      if ((id == ID_SEGMENT || id == ID_INFO || id == ID_TRACKS || id == ID_TRACK
           || id == ID_VIDEO) && !read_elements (head, data, at, stop))
        return FALSE;
      /* Done after the track's children are read, so its codec and default duration may come in
         either order. */
      if (id == ID_TRACK && head->video)
        head->frame_ns = head->track_frame_ns;
      /* A value cut off by the end of the buffer is left out rather than read in part; containers
         hold no value of their own. */
      if (id != ID_SEGMENT && id != ID_INFO && id != ID_TRACKS && id != ID_TRACK
          && id != ID_VIDEO && stop - at == size)
        take_value (head, id, data + at, size);
      at = stop;
    }
  return TRUE;
}

/* TRUE only when a picture width was found. How the element walk ended does not matter, as a short
   file or one cut at HEAD_BYTES may still have given all that is needed. */
static gboolean
read_head (const gchar *path, Head *head)
{
  guint8 data[HEAD_BYTES];
  FILE *file = fopen (path, "rb");

  *head = (Head) { 1000000, 0, 0, 0, 0, NULL, FALSE, 0 };
  if (file == NULL)
    return FALSE;
  gsize length = fread (data, 1, sizeof data, file);
  fclose (file);
  read_elements (head, data, 0, length);
  return head->width > 0;
}

/* Seconds: 12500 units of 1000000 ns are 12.5 s. A head without a Duration gives 0. */
static gdouble
head_duration (const Head *head)
{
  return head->duration * (gdouble) head->timescale / GST_SECOND;
}

gdouble
recordings_duration (const gchar *path)
{
  Head head;
  return read_head (path, &head) ? head_duration (&head) : 0;
}

/* One recording's entry, after SEPARATOR. */
static void
append_entry (GString *body, const gchar *separator, guint id, const gchar *path,
              const GStatBuf *status)
{
  Head head;

  /* A file without a readable head gets no entry, and nothing has been appended yet, not even the
     separator. */
  if (!read_head (path, &head))
    return;
  gdouble duration = head_duration (&head);
  gint fps_n = 0, fps_d = 1;
  /* 40000000 ns gives 25 fps. Without a default duration the rate stays 0, written as 0_1 in the
     profile. */
  gdouble fps = head.frame_ns > 0 ? (gdouble) GST_SECOND / head.frame_ns : 0;
  /* The frame's duration is in whole nanoseconds: 15 fps reads 15.0000003. */
  gint whole = (gint) (fps + 0.5);
  /* 33366666 ns gives about 29.97, too far from 30 to be rounded, so it becomes a fraction. */
  if (ABS (fps - whole) < 0.001)
    fps_n = whole;
  else
    gst_util_double_to_fraction (fps, &fps_n, &fps_d);
  /* Id 1700000000 is its own start. Id 7, with a file time of 1700000100 and 40.5 s of length,
     started at 1700000059; MAX keeps the result from going below zero before the unsigned cast. */
  guint64 start = id >= FIRST_TIME ? id : (guint64) MAX (0.0, status->st_mtime - duration);
  g_string_append_printf (body, "%s{\"id\":%u,\"start\":%" G_GUINT64_FORMAT
                          ",\"duration\":%.3f,\"size\":%" G_GUINT64_FORMAT
                          ",\"profile\":\"%ux%u-%d_%d-%s\"}", separator, id, start, duration,
                          (guint64) status->st_size, head.width, head.height, fps_n, fps_d,
                          head.audio != NULL ? head.audio : "none");
}

static gint
compare_ids (gconstpointer a, gconstpointer b)
{
  guint first = *(const guint *) a, second = *(const guint *) b;
  /* Compared, not subtracted: an unsigned difference would wrap and could give the wrong sign. */
  return first < second ? -1 : first > second;
}

int
recordings_respond (const gchar *dir_path, gboolean head)
{
  g_autoptr (GDir) dir = g_dir_open (dir_path, 0, NULL);
  g_autoptr (GArray) ids = g_array_new (FALSE, FALSE, sizeof (guint));
  GString *body = g_string_new ("{\"recordings\":[");
  const gchar *name;

  while (dir != NULL && (name = g_dir_read_name (dir)) != NULL)
    {
      gchar *end = NULL;
      /* The digit test keeps out the signs and spaces that the conversion would accept. Other
         names get G_MAXUINT64, which fails the range test below before the NULL end is compared. */
      guint64 id = g_ascii_isdigit (name[0]) ? g_ascii_strtoull (name, &end, 10) : G_MAXUINT64;
      /* The number must be followed by exactly ".webm": "12.webm.part" is passed over, as is a
         number too large for a guint. */
      if (id <= G_MAXUINT && g_str_equal (end, ".webm"))
        {
          guint value = (guint) id;
          g_array_append_val (ids, value);
        }
    }
  /* The folder is read in no set order; sorting by number puts 9 before 10, which sorting by name
     would not. */
  g_array_sort (ids, compare_ids);
  for (guint i = 0; i < ids->len; i++)
    {
      guint id = g_array_index (ids, guint, i);
      g_autofree gchar *file = g_strdup_printf ("%u.webm", id);
      g_autofree gchar *path = g_build_filename (dir_path, file, NULL);
      GStatBuf status;
      /* A file removed since the folder was read is skipped. The separator depends on the body's
         last character, not on i, so skipped files leave no stray comma. */
      if (g_stat (path, &status) == 0)
        append_entry (body, body->str[body->len - 1] == '[' ? "" : ",", id, path, &status);
    }
  g_string_append (body, "]}\n");
  int status = respond_json (body->str, head);
  g_string_free (body, TRUE);
  return status;
}
