/* Live reload of the audio configuration into a running stream. */
#ifndef STREAM_RELOAD_H
#define STREAM_RELOAD_H

#include <glib.h>

#include <tarven-conf.h>

#include "stream.h"

typedef struct _AudioWatch AudioWatch;

/* Applies the audio settings to STREAM now, then again after every change
 * of the file at PATH (an edit, a replacement by rename, a deletion) and
 * on SIGHUP. Both objects must outlive the watch. Each applied setting is
 * a console line naming the session ID. */
AudioWatch *audio_watch_new (Conf *conf, const gchar *path, Stream *stream, guint id);
void audio_watch_free (AudioWatch *watch);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (AudioWatch, audio_watch_free)

#endif
