/* The shared ring of encoded frames, as a viewer's handler reads it, with
 * another process writing anything into its file or cutting it short.
 *
 * Each input is a small ring and a list of steps: frames the writer
 * publishes, bytes written over the file, cuts, readers that join, and
 * reads. Until the first write over the file or cut, the ring is sound:
 * every read must then hand on exactly the frames published, whole, and
 * nothing may be found broken. After it, anything may be found broken,
 * but a frame handed on still fits the ring, and nothing crashes (a bus
 * error of a cut file included). */
#include "shared-frames.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "fuzz-check.h"

namespace {

const char VIDEO_CAPS[] = "video/x-vp8, width=(int)320, height=(int)240";
const char AUDIO_CAPS[] = "audio/x-opus, channel-mapping-family=(int)0";
/* Where the layout puts the slots: after the header and its caps. */
const size_t SLOTS_AT = 64 + 2 * 32768;
const size_t SLOT_SIZE = 40;
const int MAX_STEPS = 64;

enum Step
{
  PUBLISH,
  OVERWRITE,
  CUT,
  JOIN,
  READ,
  STEP_LAST = READ,
};

guint8
pattern (guint64 index, size_t i)
{
  return static_cast<guint8> (index * 7 + i);
}

/* Only the writer's warning of a frame too large for the ring. */
GLogWriterOutput
drop_warnings (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if (level & G_LOG_LEVEL_WARNING)
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

struct Ring
{
  const MemoryFile &file;
  size_t file_size = 0;
  SharedFrames *writer = nullptr;
  SharedFrames *mapped = nullptr;
  SharedReader reader{};
  bool reading = false;
  bool sound = true;
  std::vector<gsize> sizes; /* of each frame published, by index */

  ~Ring ()
  {
    if (mapped != nullptr)
      shared_frames_free (mapped);
    if (writer != nullptr)
      shared_frames_free (writer);
  }
};

void
publish (Ring &ring, FuzzedDataProvider &input, gsize data_size)
{
  SharedFrame frame = {};
  frame.track = input.ConsumeBool () ? SHARED_TRACK_VIDEO : SHARED_TRACK_AUDIO;
  frame.key = input.ConsumeBool ();
  frame.size = input.ConsumeIntegralInRange<gsize> (0, data_size + 2);
  frame.pts = ring.sizes.size () * 1000;
  frame.duration = 1000;
  guint64 index = ring.sizes.size ();
  std::vector<guint8> data (frame.size);
  for (size_t i = 0; i < data.size (); i++)
    data[i] = pattern (index, i);
  shared_frames_publish (ring.writer, &frame, data.data ());
  bool fault = shared_frames_fault (ring.writer) != nullptr;
  FUZZ_CHECK (!ring.sound || !fault);
  if (!fault && frame.size > 0 && frame.size <= data_size)
    ring.sizes.push_back (frame.size);
}

/* A few bytes from the input over the header, the caps, the slots or the
 * frames' bytes. */
void
overwrite (Ring &ring, FuzzedDataProvider &input, guint slot_count)
{
  size_t data_at = SLOTS_AT + slot_count * SLOT_SIZE;
  size_t start[] = { 0, 64, SLOTS_AT, data_at };
  size_t length[] = { 64, 256, slot_count * SLOT_SIZE, ring.file_size - data_at };
  size_t region = input.ConsumeIntegralInRange (0, 3);
  size_t offset = start[region] + input.ConsumeIntegralInRange<size_t> (0, length[region] - 1);
  std::vector<guint8> bytes = input.ConsumeBytes<guint8> (input.ConsumeIntegralInRange (1, 8));

  if (bytes.empty ())
    return;
  FUZZ_CHECK (pwrite (ring.file.fd, bytes.data (), bytes.size (), offset)
              == static_cast<ssize_t> (bytes.size ()));
  ring.sound = false;
}

void
join (Ring &ring)
{
  GError *error = nullptr;
  SharedFrames *mapped = shared_frames_open (ring.file.fd, &error);
  FUZZ_CHECK (!ring.sound || mapped != nullptr);
  g_clear_error (&error);
  if (mapped == nullptr)
    return;
  if (ring.mapped != nullptr)
    shared_frames_free (ring.mapped);
  ring.mapped = mapped;
  shared_reader_init (&ring.reader, mapped);
  ring.reading = true;
}

void
read_frame (Ring &ring, gsize data_size)
{
  GByteArray *data = g_byte_array_new ();
  SharedFrame frame;
  SharedReadResult result = shared_reader_next (&ring.reader, &frame, data, 0);

  FUZZ_CHECK (!ring.sound || result != SHARED_READ_BROKEN);
  FUZZ_CHECK ((result == SHARED_READ_BROKEN) == (ring.reader.fault != nullptr));
  if (result == SHARED_READ_FRAME)
    {
      FUZZ_CHECK (frame.size == data->len && frame.size > 0 && frame.size <= data_size);
      FUZZ_CHECK (frame.track == SHARED_TRACK_VIDEO || frame.track == SHARED_TRACK_AUDIO);
    }
  if (result == SHARED_READ_FRAME && ring.sound)
    {
      FUZZ_CHECK (frame.index < ring.sizes.size () && frame.size == ring.sizes[frame.index]);
      FUZZ_CHECK (frame.pts == frame.index * 1000);
      for (size_t i = 0; i < frame.size; i++)
        FUZZ_CHECK (data->data[i] == pattern (frame.index, i));
    }
  g_byte_array_unref (data);
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  g_log_set_writer_func (drop_warnings, nullptr, nullptr);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *bytes, size_t size)
{
  static const MemoryFile file ("frames");
  FuzzedDataProvider input (bytes, size);
  Ring ring{ file };
  GError *error = nullptr;
  guint slot_count = input.ConsumeIntegralInRange (1, 16);
  gsize data_size = input.ConsumeIntegralInRange<gsize> (1, 8192);
  bool audio = input.ConsumeBool ();

  ring.file.set ("", 0);
  ring.writer = shared_frames_create (ring.file.fd, slot_count, data_size, VIDEO_CAPS,
                                      audio ? AUDIO_CAPS : nullptr, &error);
  FUZZ_CHECK (ring.writer != nullptr);
  ring.file_size = SLOTS_AT + slot_count * SLOT_SIZE + data_size;
  for (int step = 0; step < MAX_STEPS && input.remaining_bytes () > 0; step++)
    switch (input.ConsumeIntegralInRange<int> (0, STEP_LAST))
      {
      case PUBLISH:
        publish (ring, input, data_size);
        break;
      case OVERWRITE:
        overwrite (ring, input, slot_count);
        break;
      case CUT:
        FUZZ_CHECK (ftruncate (ring.file.fd, input.ConsumeIntegralInRange<off_t> (
                                                 0, ring.file_size))
                    == 0);
        ring.sound = false;
        break;
      case JOIN:
        join (ring);
        break;
      case READ:
        if (ring.reading)
          read_frame (ring, data_size);
        break;
      }
  return 0;
}
