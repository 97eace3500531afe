/* libtarven: the audio and static key-file configuration. */
#ifndef TARVEN_CONF_H
#define TARVEN_CONF_H

#include <glib.h>

#include "tarven-export.h"

G_BEGIN_DECLS

/**
 * Conf:
 *
 * An opaque configuration: an audio key file that can be re-read while the
 * process runs and a static key file read once. Every read and reload of
 * every Conf in the process is serialised by one process-wide lock.
 *
 * The critical warnings of the five reads (a NULL argument, a file the
 * #Conf was made without) are emitted with that lock held: a log writer or
 * print handler must not read a #Conf from inside them, or it waits for
 * itself. conf_audio_update() emits its warnings and its record with the
 * lock released, so a handler may read the configuration there.
 */
typedef struct Conf Conf;

/**
 * conf_new:
 * @audio_path: (nullable): path of the audio key file, or NULL for none
 * @static_path: (nullable): path of the static key file, or NULL for none
 * @error: return location for a #GError, or NULL
 *
 * Loads the given key files (comments and translations are not kept).
 * With both paths NULL the result holds no key file.
 *
 * Thread safety: takes no lock; may be called from any thread.
 *
 * Returns: (transfer full): a new #Conf to free with conf_free(), or NULL
 *   with @error set (#G_FILE_ERROR or #G_KEY_FILE_ERROR) if a file cannot be
 *   loaded.
 */
TARVEN_API Conf     *conf_new                 (const gchar  *audio_path,
                                               const gchar  *static_path,
                                               GError      **error);

/**
 * conf_free:
 * @conf: a #Conf; not checked, so it must not be NULL
 *
 * Frees @conf, its key files and its paths.
 *
 * Thread safety: no other thread may use @conf during or after the call.
 */
TARVEN_API void      conf_free                (Conf         *conf);

/**
 * conf_audio_read_boolean:
 * @conf: a #Conf; not checked, so it must not be NULL
 * @group: the group name
 * @key: the key name
 * @val: (out): where the value is stored on success
 * @error: return location for a #GError, or NULL
 *
 * Reads a boolean from the audio key file under the configuration lock.
 * A NULL @group, @key or @val, or a #Conf without audio file, draws a
 * critical warning and returns FALSE without touching @val or @error.
 *
 * Thread safety: may be called from any thread.
 *
 * Returns: TRUE with @val set, or FALSE with @error set from the key-file
 *   reader (@val unchanged).
 */
TARVEN_API gboolean  conf_audio_read_boolean  (Conf         *conf,
                                               const gchar  *group,
                                               const gchar  *key,
                                               gboolean     *val,
                                               GError      **error);

/**
 * conf_audio_read_int:
 * @conf: a #Conf; not checked, so it must not be NULL
 * @group: the group name
 * @key: the key name
 * @val: (out): where the value is stored on success
 * @error: return location for a #GError, or NULL
 *
 * Reads an integer from the audio key file under the configuration lock;
 * NULL arguments are answered as for conf_audio_read_boolean().
 *
 * Thread safety: may be called from any thread.
 *
 * Returns: TRUE with @val set, or FALSE with @error set (@val unchanged).
 */
TARVEN_API gboolean  conf_audio_read_int      (Conf         *conf,
                                               const gchar  *group,
                                               const gchar  *key,
                                               gint         *val,
                                               GError      **error);

/**
 * conf_audio_read_string:
 * @conf: a #Conf; not checked, so it must not be NULL
 * @group: the group name
 * @key: the key name
 * @error: return location for a #GError, or NULL
 *
 * Reads a string (escapes resolved) from the audio key file under the
 * configuration lock. A NULL @group or @key, or a #Conf without audio
 * file, draws a critical warning and returns NULL without setting @error.
 *
 * Thread safety: may be called from any thread.
 *
 * Returns: (transfer full) (nullable): a new string to free with g_free(),
 *   or NULL with @error set.
 */
TARVEN_API gchar    *conf_audio_read_string   (Conf         *conf,
                                               const gchar  *group,
                                               const gchar  *key,
                                               GError      **error);

/**
 * conf_static_read_boolean:
 * @conf: a #Conf; not checked, so it must not be NULL
 * @group: the group name
 * @key: the key name
 * @val: (out): where the value is stored on success
 * @error: return location for a #GError, or NULL
 *
 * Reads a boolean from the static key file under the configuration lock;
 * NULL arguments are answered as for conf_audio_read_boolean().
 *
 * Thread safety: may be called from any thread.
 *
 * Returns: TRUE with @val set, or FALSE with @error set (@val unchanged).
 */
TARVEN_API gboolean  conf_static_read_boolean (Conf         *conf,
                                               const gchar  *group,
                                               const gchar  *key,
                                               gboolean     *val,
                                               GError      **error);

/**
 * conf_static_read_int:
 * @conf: a #Conf; not checked, so it must not be NULL
 * @group: the group name
 * @key: the key name
 * @val: (out): where the value is stored on success
 * @error: return location for a #GError, or NULL
 *
 * Reads an integer from the static key file under the configuration lock;
 * NULL arguments are answered as for conf_audio_read_boolean().
 *
 * Thread safety: may be called from any thread.
 *
 * Returns: TRUE with @val set, or FALSE with @error set (@val unchanged).
 */
TARVEN_API gboolean  conf_static_read_int     (Conf         *conf,
                                               const gchar  *group,
                                               const gchar  *key,
                                               gint         *val,
                                               GError      **error);

/**
 * conf_audio_update:
 * @conf: a #Conf; not checked, so it must not be NULL
 *
 * Re-reads the audio key file from its path. On success the new contents
 * replace the old ones at once; on failure the previous contents stay in
 * force and a critical log record "Failed to read '<path>': <reason>" is
 * emitted. A #Conf made without audio file draws a critical warning.
 * The lock is held only while the new contents are swapped in: the
 * warning and the record are emitted without it.
 *
 * Thread safety: may be called from any thread; readers see either the
 * old or the new contents, never a mix.
 */
TARVEN_API void      conf_audio_update        (Conf         *conf);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (Conf, conf_free)

G_END_DECLS

#endif /* TARVEN_CONF_H */
