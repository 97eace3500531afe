/*
 * Defines handler_error_quark(), the one process-wide quark behind HANDLER_ERROR.
 */
#include "handler-error.h"

G_DEFINE_QUARK (stream-handler-error-quark, handler_error)
