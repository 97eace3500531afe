/* Shared frames copied to a live viewer's response: see live.h. */
#include "live.h"

#include <errno.h>
#include <unistd.h>

#include "counters.h"
#include "webm.h"

/* How long the copy waits for a piece before it checks its source. */
#define WAIT_MS 200
/* The most bytes of pieces held for one write: a viewer that has fallen
 * behind still writes as it goes. */
#define WRITE_AT_MOST (16 * 1024)

struct _Live
{
  SharedReader reader;
  const SourceLink *link;
  int fd;
  LiveEndFunc on_end;
  gpointer user_data;
  GThread *thread;
  gint stopping;               /* atomic: the main thread asks the copy to end */
  GSource *ended;              /* the copy's: tells the main loop */
};

/* Writes all SIZE bytes of DATA; FALSE once the client is gone. */
static gboolean
write_all (int fd, const guint8 *data, gsize size)
{
  while (size > 0)
    {
      ssize_t written = write (fd, data, size);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return FALSE;
      counters_add (COUNTER_BYTES_SENT, (guint64) written);
      data += written;
      size -= (gsize) written;
    }
  return TRUE;
}

/* The viewer's own time for a cluster's start in DATA: its timecode less
 * JOIN, the first cluster's. A start that does not parse, or is timed
 * before the join, is written as it is. */
static void
retime_cluster (GByteArray *data, guint64 join)
{
  WebmTimecode timecode;

  if (webm_cluster_start (data->data, data->len, &timecode) && timecode.value >= join)
    webm_set_timecode (data->data, &timecode, timecode.value - join);
}

static gboolean
on_ended (gpointer user_data)
{
  Live *live = user_data;
  live->on_end (live->user_data);
  return G_SOURCE_REMOVE;
}

typedef enum
{
  READ_PIECE,
  READ_NOT_YET,                /* none there yet, when asked not to wait */
  READ_END,                    /* the copy cannot go on (with a console line) */
} ReadResult;

/* The next piece into PIECE and DATA, waiting for one unless WAIT is
 * FALSE. */
static ReadResult
read_piece (Live *live, SharedPiece *piece, GByteArray *data, gboolean wait)
{
  while (!g_atomic_int_get (&live->stopping))
    {
      guint64 skipped = live->reader.skipped;
      SharedReadResult result = shared_reader_next (&live->reader, piece, data,
                                                    wait ? WAIT_MS : 0);
      /* The pieces this viewer fell behind by, as it passes over them. */
      if (live->reader.skipped > skipped)
        counters_add (COUNTER_FRAMES_SKIPPED, live->reader.skipped - skipped);
      if (result == SHARED_READ_PIECE)
        return READ_PIECE;
      if (result == SHARED_READ_NONE && !wait)
        return READ_NOT_YET;
      if (result == SHARED_READ_CLOSED
          || (result == SHARED_READ_NONE && !source_link_alive (live->link)))
        {
          g_warning ("The stream's source stopped");
          return READ_END;
        }
      /* Its source stops too, and the next viewer starts a new one. */
      if (result == SHARED_READ_BROKEN)
        {
          g_warning ("The stream's shared frames %s: the session ends", live->reader.fault);
          return READ_END;
        }
    }
  return READ_END;
}

/* Copies whole pieces until the stream or the client ends; each cluster's
 * timecode is made the viewer's own, from 0 at its join. The pieces there
 * at once go out in one write, so that the web server wakes once for
 * them (the source publishes a block of audio without waking its
 * readers, for the picture that follows it soon). */
static void
copy_pieces (Live *live, GByteArray *data)
{
  g_autoptr (GByteArray) out = g_byte_array_new ();
  guint64 join = G_MAXUINT64;
  SharedPiece piece;
  ReadResult result;

  while ((result = read_piece (live, &piece, data, out->len == 0)) != READ_END)
    {
      if (result == READ_PIECE && piece.cluster)
        {
          if (join == G_MAXUINT64)
            join = piece.timecode;
          retime_cluster (data, join);
        }
      if (result == READ_PIECE)
        g_byte_array_append (out, data->data, data->len);
      if (result == READ_PIECE && out->len < WRITE_AT_MOST)
        continue;
      if (!write_all (live->fd, out->data, out->len))
        return;
      g_byte_array_set_size (out, 0);
    }
  write_all (live->fd, out->data, out->len);
}

static gpointer
copy_stream (gpointer user_data)
{
  Live *live = user_data;
  g_autoptr (GByteArray) data = g_byte_array_new ();
  gsize header_size;
  const guint8 *header = shared_frames_header (live->reader.frames, &header_size);

  if (write_all (live->fd, header, header_size))
    copy_pieces (live, data);
  live->ended = g_idle_source_new ();
  g_source_set_callback (live->ended, on_ended, live, NULL);
  g_source_attach (live->ended, NULL);
  return NULL;
}

Live *
live_start (SharedFrames *frames, const SourceLink *link, int fd, LiveEndFunc on_end,
            gpointer user_data)
{
  Live *live = g_new0 (Live, 1);

  shared_reader_init (&live->reader, frames);
  live->link = link;
  live->fd = fd;
  live->on_end = on_end;
  live->user_data = user_data;
  live->thread = g_thread_new ("live", copy_stream, live);
  return live;
}

void
live_finish (Live *live)
{
  g_atomic_int_set (&live->stopping, TRUE);
}

void
live_free (Live *live)
{
  g_atomic_int_set (&live->stopping, TRUE);
  g_thread_join (live->thread);
  /* Joined: the source is made, and not yet called perhaps. */
  g_source_destroy (live->ended);
  g_source_unref (live->ended);
  g_free (live);
}
