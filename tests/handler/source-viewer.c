/* A viewer of a stream profile's source without a handler around it:
 * prints its PID ("PID pid", for a test to signal it), attaches as a
 * handler does (starting the source if none runs), prints the size of
 * the stream's header ("HEADER size"), then one line per piece it reads,
 * "PIECE index cluster timecode size", and how it ended: "END closed"
 * (the source closed the stream), "END dead" (the source is gone), "END
 * broken" (the shared frames were found broken) or "END count" (COUNT
 * pieces were read).
 * usage: source-viewer SOURCES_DIR SOURCE_PROGRAM PROFILE COUNT */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib.h>

#include "shared-frames.h"
#include "source-link.h"

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GByteArray) data = g_byte_array_new ();
  SourceProfile profile;
  SourceLink link;

  if (argc != 5 || !source_profile_parse (&profile, argv[3]))
    {
      fprintf (stderr, "usage: %s SOURCES_DIR SOURCE_PROGRAM PROFILE COUNT\n", argv[0]);
      return 2;
    }
  setvbuf (stdout, NULL, _IOLBF, 0);
  printf ("PID %d\n", (int) getpid ());
  g_autoptr (SharedFrames) frames = source_link_attach (&link, argv[1], argv[2], &profile,
                                                        G_MAXUINT, 5, &error);
  if (frames == NULL)
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
  gsize header_size;
  shared_frames_header (frames, &header_size);
  printf ("HEADER %" G_GSIZE_FORMAT "\n", header_size);
  SharedReader reader;
  SharedPiece piece;
  guint64 count = g_ascii_strtoull (argv[4], NULL, 10), read = 0;
  const gchar *end = "count";
  shared_reader_init (&reader, frames);
  while (read < count)
    {
      SharedReadResult result = shared_reader_next (&reader, &piece, data, 200);
      if (result == SHARED_READ_BROKEN)
        {
          end = "broken";
          break;
        }
      if (result == SHARED_READ_CLOSED || (result == SHARED_READ_NONE && !source_link_alive (&link)))
        {
          end = result == SHARED_READ_CLOSED ? "closed" : "dead";
          break;
        }
      if (result != SHARED_READ_PIECE)
        continue;
      printf ("PIECE %" G_GUINT64_FORMAT " %d %" G_GUINT64_FORMAT " %" G_GSIZE_FORMAT "\n",
              piece.index, piece.cluster, piece.timecode, piece.size);
      read++;
    }
  printf ("END %s\n", end);
  g_clear_pointer (&frames, shared_frames_free);
  source_link_clear (&link);
  source_profile_clear (&profile);
  return 0;
}
