/* A source's recording: its encoded frames, as they come, written as a
 * sequence of segments into the recordings folder, each a complete WebM
 * file (duration and Cues) named by its start time, START.webm (Unix
 * seconds), and written as START.webm.part until it is complete. It keeps
 * the folder within a byte limit and an age limit, the oldest segments
 * removed first, and stops (never the source) when it cannot write.
 * Its own pipeline: a fault of the recording never reaches the live
 * stream's. */
#ifndef STREAM_SOURCE_RECORDER_H
#define STREAM_SOURCE_RECORDER_H

#include <gst/gst.h>

#include "settings.h"

typedef struct _Recorder Recorder;

/* The tracks of a recording. */
typedef enum
{
  RECORDER_VIDEO,
  RECORDER_AUDIO,
  RECORDER_TRACKS
} RecorderTrack;

/* [recording] of the static file. */
typedef struct
{
  gboolean enabled;
  gchar *profile;              /* the source's profile name it records */
  gchar *dir;                  /* [session] recordings */
  guint segment_seconds;
  guint64 max_bytes;
  guint64 max_age_seconds;
} RecordingSettings;

/* Takes [recording] and [session] recordings of the static file's
 * STATIC; enabled=false (the default) is no recording. Errors:
 * SETTINGS_ERROR_VALUE for a key that recording needs and is not set. */
gboolean recording_settings_read (const Settings *static_settings, RecordingSettings *settings,
                                  GError **error);
void recording_settings_clear (RecordingSettings *settings);

/* Repairs what an earlier run left unfinished (a .part segment: its
 * frames written again with duration and Cues, or removed when none can
 * be read), applies the limits, and starts a recorder that waits for its
 * first key frame; with AUDIO, for an audio track too. SETTINGS must
 * outlive it. Main thread, with a default main loop running for its
 * messages. Errors: HANDLER_ERROR_INTERNAL. */
Recorder *recorder_new (const RecordingSettings *settings, gboolean audio, GError **error);
/* Hands an encoded frame of TRACK, leaving PAD, to the recording; it never
 * blocks: a recording that falls behind loses frames, not the source.
 * Any streaming thread. */
void recorder_push (Recorder *recorder, RecorderTrack track, GstPad *pad, GstBuffer *buffer);
/* Whether it still records (a write that failed stopped it). Main thread. */
gboolean recorder_running (Recorder *recorder);
/* Completes the segment being written (a bounded wait), then frees. Main
 * thread. */
void recorder_free (Recorder *recorder);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (Recorder, recorder_free)

#endif
