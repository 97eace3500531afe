/* Waits for locks that end: every lock a handler waits for is held by
 * another process, which may be stuck or slow, so each wait has a
 * deadline. Both kinds die with their holder, also by SIGKILL. */
#ifndef STREAM_LOCKS_H
#define STREAM_LOCKS_H

#include <glib.h>

/* Takes the open file description lock of byte BYTE of FD as TYPE
 * (F_RDLCK or F_WRLCK; F_UNLCK clears it), waiting for it until DEADLINE
 * (monotonic time, as g_get_monotonic_time()). FALSE when it was not free
 * by then, or on an error (errno set). Any thread. */
gboolean locks_byte_until (int fd, int byte, short type, gint64 deadline);

/* Takes the exclusive lock of the folder DIR (flock(), which folders
 * take too), waiting until DEADLINE: one process at a time counts what
 * DIR holds and adds its own. Returns the folder's descriptor, for
 * locks_folder_leave(), or -1: ERROR is HANDLER_ERROR_BUSY when the lock
 * was not free by then, _INTERNAL when the folder cannot be opened. */
int locks_folder_enter (const gchar *dir, gint64 deadline, GError **error);
/* The deadline of a handler's lock waits, from now: the locks it waits for
 * are held at most while a source starts, which may take START_SECONDS,
 * and a second more. */
gint64 locks_deadline (guint start_seconds);

/* Gives up a lock taken by locks_folder_enter(). */
void locks_folder_leave (int fd);

#endif
