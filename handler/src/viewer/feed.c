/* Shared frames into a viewer's own pipeline: see feed.h. */
#include "feed.h"

#include "counters.h"

/* How long the feed waits for a frame before it checks its source. */
#define WAIT_MS 200

struct _Feed
{
  SharedReader reader;
  const SourceLink *link;
  GstElement *sources[SHARED_TRACK_COUNT];
  GThread *thread;
  gint stopping;               /* atomic */
};

/* A frame as a buffer of the viewer's stream, which starts at JOIN. */
static GstBuffer *
make_buffer (const SharedFrame *frame, const GByteArray *data, guint64 join)
{
  GstBuffer *buffer = gst_buffer_new_memdup (data->data, data->len);

  GST_BUFFER_PTS (buffer) = frame->pts - join;
  GST_BUFFER_DURATION (buffer) = frame->duration;
  if (!frame->key)
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return buffer;
}

static void
end_stream (Feed *feed)
{
  GstFlowReturn result;

  for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
    if (feed->sources[track] != NULL)
      g_signal_emit_by_name (feed->sources[track], "end-of-stream", &result);
}

static gpointer
feed_frames (gpointer data)
{
  Feed *feed = data;
  g_autoptr (GByteArray) bytes = g_byte_array_new ();
  guint64 join = GST_CLOCK_TIME_NONE;
  SharedFrame frame;

  while (!g_atomic_int_get (&feed->stopping))
    {
      guint64 skipped = feed->reader.skipped;
      SharedReadResult result = shared_reader_next (&feed->reader, &frame, bytes, WAIT_MS);
      /* The frames this viewer fell behind by, as it passes over them. */
      if (feed->reader.skipped > skipped)
        counters_add (COUNTER_FRAMES_SKIPPED, feed->reader.skipped - skipped);
      if (result == SHARED_READ_CLOSED
          || (result == SHARED_READ_NONE && !source_link_alive (feed->link)))
        {
          g_warning ("The stream's source stopped");
          end_stream (feed);
          break;
        }
      /* Its source stops too, and the next viewer starts a new one. */
      if (result == SHARED_READ_BROKEN)
        {
          g_warning ("The stream's shared frames %s: the session ends", feed->reader.fault);
          end_stream (feed);
          break;
        }
      if (result != SHARED_READ_FRAME)
        continue;
      /* The viewer's stream starts at the key frame it joined at: audio
       * from before it is not sent. */
      if (join == GST_CLOCK_TIME_NONE)
        join = feed->reader.start_pts != G_MAXUINT64 ? feed->reader.start_pts : frame.pts;
      GstElement *source = feed->sources[frame.track];
      if (source == NULL || frame.pts == GST_CLOCK_TIME_NONE || frame.pts < join)
        continue;
      GstBuffer *buffer = make_buffer (&frame, bytes, join);
      GstFlowReturn flow;
      /* Blocks while the client does not read; the source goes on. */
      g_signal_emit_by_name (source, "push-buffer", buffer, &flow);
      gst_buffer_unref (buffer);
      if (flow != GST_FLOW_OK)
        break;
    }
  return NULL;
}

Feed *
feed_start (SharedFrames *frames, const SourceLink *link, GstElement *sources[SHARED_TRACK_COUNT])
{
  Feed *feed = g_new0 (Feed, 1);

  shared_reader_init (&feed->reader, frames);
  feed->link = link;
  for (gint track = 0; track < SHARED_TRACK_COUNT; track++)
    feed->sources[track] = sources[track];
  feed->thread = g_thread_new ("feed", feed_frames, feed);
  return feed;
}

void
feed_free (Feed *feed)
{
  g_atomic_int_set (&feed->stopping, TRUE);
  g_thread_join (feed->thread);
  g_free (feed);
}
