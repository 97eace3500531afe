/* A file of its own, so the writer is a real call for its callers. */
#include "hand-writer.h"

GLogWriterOutput
hand_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
             gpointer user_data)
{
  const gchar *message = "";
  (void) user_data;
  for (gsize i = 0; i < n_fields; i++)
    if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
      message = fields[i].value;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    g_printerr ("<3>%s\n", message);
  else if (level & G_LOG_LEVEL_WARNING)
    g_printerr ("<4>%s\n", message);
  else if (level & G_LOG_LEVEL_DEBUG)
    g_print ("<7>%s\n", message);
  else
    g_print ("<6>%s\n", message);
  return G_LOG_WRITER_HANDLED;
}
