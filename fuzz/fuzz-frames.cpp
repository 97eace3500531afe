/* The shared ring of a source's WebM stream, as a viewer's handler reads
 * it, with another process writing anything into its file or cutting it
 * short.
 *
 * Each input is a small ring and a list of steps: pieces the writer
 * publishes, bytes written over the file, cuts, readers that join, and
 * reads. Until the first write over the file or cut, the ring is sound:
 * every read must then hand on exactly the pieces published, whole, a
 * cluster's start after any gap, the stream's header as written, and
 * nothing may be found broken. After it, anything may be found broken,
 * but a piece handed on still fits the ring, and nothing crashes (a bus
 * error of a cut file included). */
#include "shared-frames.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "fuzz-check.h"

namespace {

/* Where the layout puts the slots: after the header and its stream's. */
const size_t STREAM_HEADER_AT = 72;
const size_t SLOTS_AT = STREAM_HEADER_AT + SHARED_FRAMES_HEADER_ROOM;
const size_t SLOT_SIZE = 32;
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

/* Only the writer's warning of a piece too large for the ring. */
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
  std::vector<gsize> sizes; /* of each piece published, by index */
  std::vector<bool> clusters; /* whether each starts a cluster */
  std::vector<guint8> stream_header;
  guint64 last = 0;          /* the index the reader read last, once it read one */
  bool read_one = false;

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
  SharedPiece piece = {};
  piece.cluster = input.ConsumeBool ();
  piece.size = input.ConsumeIntegralInRange<gsize> (0, data_size + 2);
  piece.timecode = ring.sizes.size () * 1000;
  guint64 index = ring.sizes.size ();
  std::vector<guint8> data (piece.size);
  for (size_t i = 0; i < data.size (); i++)
    data[i] = pattern (index, i);
  shared_frames_publish (ring.writer, &piece, data.data (), input.ConsumeBool ());
  bool fault = shared_frames_fault (ring.writer) != nullptr;
  FUZZ_CHECK (!ring.sound || !fault);
  if (!fault && piece.size > 0 && piece.size <= data_size)
    {
      ring.sizes.push_back (piece.size);
      ring.clusters.push_back (piece.cluster);
    }
}

/* A few bytes from the input over the header, the stream's header, the
 * slots or the pieces' bytes. */
void
overwrite (Ring &ring, FuzzedDataProvider &input, guint slot_count)
{
  size_t data_at = SLOTS_AT + slot_count * SLOT_SIZE;
  size_t start[] = { 0, STREAM_HEADER_AT, SLOTS_AT, data_at };
  size_t length[] = { STREAM_HEADER_AT, 256, slot_count * SLOT_SIZE, ring.file_size - data_at };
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
  gsize header_size;
  const guint8 *header = shared_frames_header (mapped, &header_size);
  FUZZ_CHECK (!ring.sound
              || (header_size == ring.stream_header.size ()
                  && (header_size == 0
                      || memcmp (header, ring.stream_header.data (), header_size) == 0)));
  if (ring.mapped != nullptr)
    shared_frames_free (ring.mapped);
  ring.mapped = mapped;
  shared_reader_init (&ring.reader, mapped);
  ring.reading = true;
  ring.read_one = false;
}

void
read_piece (Ring &ring, gsize data_size)
{
  GByteArray *data = g_byte_array_new ();
  SharedPiece piece;
  SharedReadResult result = shared_reader_next (&ring.reader, &piece, data, 0);

  FUZZ_CHECK (!ring.sound || result != SHARED_READ_BROKEN);
  FUZZ_CHECK ((result == SHARED_READ_BROKEN) == (ring.reader.fault != nullptr));
  if (result == SHARED_READ_PIECE)
    FUZZ_CHECK (piece.size == data->len && piece.size > 0 && piece.size <= data_size);
  if (result == SHARED_READ_PIECE && ring.sound)
    {
      FUZZ_CHECK (piece.index < ring.sizes.size () && piece.size == ring.sizes[piece.index]);
      FUZZ_CHECK (piece.timecode == piece.index * 1000);
      FUZZ_CHECK (piece.cluster == ring.clusters[piece.index]);
      /* Whole clusters: the first piece, and any after a gap, starts one. */
      FUZZ_CHECK (piece.cluster || (ring.read_one && piece.index == ring.last + 1));
      for (size_t i = 0; i < piece.size; i++)
        FUZZ_CHECK (data->data[i] == pattern (piece.index, i));
    }
  if (result == SHARED_READ_PIECE)
    {
      ring.last = piece.index;
      ring.read_one = true;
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
  ring.stream_header = input.ConsumeBytes<guint8> (input.ConsumeIntegralInRange (0, 64));

  ring.file.set ("", 0);
  ring.writer = shared_frames_create (ring.file.fd, slot_count, data_size,
                                      ring.stream_header.data (), ring.stream_header.size (),
                                      &error);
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
          read_piece (ring, data_size);
        break;
      }
  return 0;
}
