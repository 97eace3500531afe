#include "tarven-error.h"

extern "C" GQuark
tarven_error_quark (void)
{
  /* GLib keeps the quark; asking its table each time costs one lookup. */
  return g_quark_from_static_string ("g-tarven-error-quark");
}
