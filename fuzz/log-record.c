/* In C, a level may hold any bits (GLib's user levels start at bit 8);
 * in C++ a value outside GLogLevelFlags' enumerators is undefined. */
#include <glib.h>

void fuzz_log_record (guint level, const GLogField *fields, gsize n_fields);

void
fuzz_log_record (guint level, const GLogField *fields, gsize n_fields)
{
  g_log_structured_array ((GLogLevelFlags) level, fields, n_fields);
}
