/* libtarven: the error domain of the request handlers. */
#ifndef TARVEN_ERROR_H
#define TARVEN_ERROR_H

#include <glib.h>

#include "tarven-export.h"

G_BEGIN_DECLS

/**
 * TARVEN_ERROR:
 *
 * Error domain for the handlers' own errors. The library defines no codes
 * in it and raises no error in it; the codes are the caller's.
 */
#define TARVEN_ERROR (tarven_error_quark ())

/**
 * tarven_error_quark:
 *
 * Returns the quark of "g-tarven-error-quark", registering it on the first
 * call. The same value is returned on every call.
 *
 * Thread safety: may be called from any thread.
 *
 * Returns: the error domain's quark.
 */
TARVEN_API GQuark tarven_error_quark (void);

G_END_DECLS

#endif /* TARVEN_ERROR_H */
