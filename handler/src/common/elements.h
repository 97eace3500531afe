/* GStreamer elements for the handler's stream and the source's encoder
 * alike: making them into a pipeline, and their errors as console text. */
#ifndef STREAM_ELEMENTS_H
#define STREAM_ELEMENTS_H

#include <gst/gst.h>

#include "audio-settings.h"

/* Makes an element of FACTORY into BIN, which owns it; NULL with
 * HANDLER_ERROR_INTERNAL naming a missing element. */
GstElement *elements_add (GstBin *bin, const gchar *factory, GError **error);
/* Makes the elements of FACTORIES (NULL ends them) into BIN, linked in that
 * order. Returns the first and stores the last in LAST (both owned by
 * BIN); NULL with HANDLER_ERROR_INTERNAL if one is missing or does not
 * link. */
G_GNUC_NULL_TERMINATED GstElement *elements_add_chain (GstBin *bin, GstElement **last,
                                                       GError **error, ...);
/* The encoder element's factory for the audio CODEC ("opus", "vorbis");
 * NULL with HANDLER_ERROR_INTERNAL for another. Static. */
const gchar *elements_audio_encoder (const gchar *codec, GError **error);

/* "element: message (details)" of the error MESSAGE, on one line, as the
 * console shows it. Free with g_free(). */
gchar *elements_describe_error (GstMessage *message);

/* Sets the volume element VOLUME to SETTINGS: its level (0 to 100) and
 * whether it is muted. Any thread. */
void elements_set_volume (GstElement *volume, const AudioSettings *settings);

#endif
