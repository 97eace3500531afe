/* Argument checks of the exported functions (private). */
#ifndef TARVEN_CHECK_H
#define TARVEN_CHECK_H

#include <glib.h>

/* Like g_return_val_if_fail() in a build without log domain, but always
 * enabled and naming the bare function: in C++ G_STRFUNC is the pretty
 * signature, while __func__ is the plain name callers know. */
#define tarven_return_val_if_fail(expr, val)                       \
  G_STMT_START                                                     \
  {                                                                \
    if (G_UNLIKELY (!(expr)))                                      \
      {                                                            \
        g_return_if_fail_warning (NULL, __func__, #expr);          \
        return (val);                                              \
      }                                                            \
  }                                                                \
  G_STMT_END

#define tarven_return_if_fail(expr)                                \
  G_STMT_START                                                     \
  {                                                                \
    if (G_UNLIKELY (!(expr)))                                      \
      {                                                            \
        g_return_if_fail_warning (NULL, __func__, #expr);          \
        return;                                                    \
      }                                                            \
  }                                                                \
  G_STMT_END

#endif /* TARVEN_CHECK_H */
