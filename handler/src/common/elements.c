/* GStreamer elements into a pipeline, and their errors: see elements.h. */
#include "elements.h"

#include "handler-error.h"

/* Audio encoders by the configuration's codec name. */
static const struct
{
  const gchar *codec;
  const gchar *encoder;
} audio_encoders[] = {
  { "opus",   "opusenc" },
  { "vorbis", "vorbisenc" },
};

GstElement *
elements_add (GstBin *bin, const gchar *factory, GError **error)
{
  GstElement *element = gst_element_factory_make (factory, NULL);

  if (element == NULL)
    {
      g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL,
                   "Missing GStreamer element '%s'", factory);
      return NULL;
    }
  /* The bin takes over the new element's floating reference, so the returned pointer is borrowed
     and callers must not unref it. */
  gst_bin_add (bin, element);
  return element;
}

GstElement *
elements_add_chain (GstBin *bin, GstElement **last, GError **error, ...)
{
  GstElement *first = NULL, *previous = NULL;
  const gchar *factory;
  va_list factories;

  va_start (factories, error);
  while ((factory = va_arg (factories, const gchar *)) != NULL)
    {
      GstElement *element = elements_add (bin, factory, error);
      /* Linking needs both elements in the bin already, hence the add first; the first element has
         no predecessor to link to. */
      if (element == NULL || (previous != NULL && !gst_element_link (previous, element)))
        {
          /* When the element is missing, elements_add() has already set the error, and a GError
             must not be set twice. */
          if (element != NULL)
            g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Cannot link %s", factory);
          /* NULL is the only failure sign: elements added so far stay in the bin, and LAST may
             still be set. */
          first = NULL;
          break;
        }
      first = first != NULL ? first : element;
      previous = element;
    }
  va_end (factories);
  *last = previous;
  return first;
}

const gchar *
elements_audio_encoder (const gchar *codec, GError **error)
{
  /* The match is exact: "opus" gives "opusenc", "Opus" is refused. */
  for (gsize i = 0; i < G_N_ELEMENTS (audio_encoders); i++)
    if (g_strcmp0 (codec, audio_encoders[i].codec) == 0)
      return audio_encoders[i].encoder;
  g_set_error (error, HANDLER_ERROR, HANDLER_ERROR_INTERNAL, "Unsupported audio codec '%s'", codec);
  return NULL;
}

gchar *
elements_describe_error (GstMessage *message)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *details = NULL;

  gst_message_parse_error (message, &error, &details);
  /* g_strdelimit() edits the new string in place and returns it, so "a\nb" becomes "a b" without a
     second allocation. */
  return g_strdelimit (g_strdup_printf ("%s: %s (%s)", GST_OBJECT_NAME (GST_MESSAGE_SRC (message)),
                                        error->message, details != NULL ? details : "no details"),
                       "\r\n", ' ');
}

void
elements_set_volume (GstElement *volume, const AudioSettings *settings)
{
  /* Dividing by 100.0 yields the double that the variadic call must receive: 55 gives 0.55, and
     130 is clamped to 1.0. */
  g_object_set (volume, "volume", CLAMP (settings->volume, 0, 100) / 100.0,
                "mute", !settings->enabled, NULL);
}
