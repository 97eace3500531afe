/* The handler's own failures, named for what went wrong; the response
 * unit decides what each one answers. */
#ifndef STREAM_HANDLER_ERROR_H
#define STREAM_HANDLER_ERROR_H

#include <glib.h>

#define HANDLER_ERROR (handler_error_quark ())

typedef enum
{
  HANDLER_ERROR_BAD_METHOD,    /* the request is neither GET nor HEAD */
  HANDLER_ERROR_BAD_REQUEST,   /* an option that is unreadable or out of range */
  HANDLER_ERROR_NOT_FOUND,     /* no such recording */
  HANDLER_ERROR_UNAVAILABLE,   /* the configuration cannot be read */
  HANDLER_ERROR_UNPLAYABLE,    /* the recording cannot be played */
  HANDLER_ERROR_INTERNAL,      /* the stream cannot be made */
  HANDLER_ERROR_BUSY,          /* a limit of the device is reached: later, maybe */
} HandlerError;

/* The quark of the HANDLER_ERROR domain. Any thread. */
GQuark handler_error_quark (void);

#endif
