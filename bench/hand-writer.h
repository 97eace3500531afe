/* The console writer a handler would write by hand against GLib: the same
 * lines as libtarven's. */
#ifndef TARVEN_BENCH_HAND_WRITER_H
#define TARVEN_BENCH_HAND_WRITER_H

#include <glib.h>

G_BEGIN_DECLS

GLogWriterOutput hand_writer (GLogLevelFlags   level,
                              const GLogField *fields,
                              gsize            n_fields,
                              gpointer         user_data);

G_END_DECLS

#endif /* TARVEN_BENCH_HAND_WRITER_H */
