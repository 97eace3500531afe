/* Live reload of the audio configuration into a running stream.
 *
 * A change is read once its writer is done with the file: when a process
 * that had it open for writing closes it, or when a file is renamed onto
 * its name (or it is deleted or renamed away, which keeps the settings in
 * force). A writer must therefore either write the file in place and
 * close it, or write a temporary file in the same folder and rename it
 * over the audio file; a file still open for writing is never read, so a
 * half-written file is never applied. The reload signal (SIGHUP) reads it
 * at any time, e.g. when the audio file is a link to a file elsewhere. */
#ifndef STREAM_RELOAD_H
#define STREAM_RELOAD_H

#include <glib.h>

#include <tarven-conf.h>

#include "audio-settings.h"

typedef struct _AudioWatch AudioWatch;

/* Applies settings read from the audio file (to a stream, say). */
typedef void (*AudioApplyFunc) (const AudioSettings *settings, gpointer user_data);

/* Watches the audio file at PATH (a watch to free with audio_watch_free()),
 * then reads it again (so that a change
 * made before the watch was in place is not missed) and calls APPLY with
 * its settings; so again after every change. CONF and USER_DATA must
 * outlive the watch. Each applied setting is a console line starting with
 * WHO ("Session 7", say; copied). Main thread: the changes are seen in the
 * main loop. */
AudioWatch *audio_watch_new (Conf *conf, const gchar *path, AudioApplyFunc apply,
                             gpointer user_data, const gchar *who);
/* Reads the audio file and applies its settings now (the reload signal,
 * or a change seen), counted as a reload or a failed reload. Main thread. */
void audio_watch_reload (AudioWatch *watch);
/* Stops watching and frees. Main thread. */
void audio_watch_free (AudioWatch *watch);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (AudioWatch, audio_watch_free)

#endif
