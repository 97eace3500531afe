/* A stream profile: what one live source encodes, and its name, which
 * the source's files and its one argument carry (see source-link.h). */
#ifndef STREAM_PROFILE_H
#define STREAM_PROFILE_H

#include <glib.h>

G_BEGIN_DECLS

/* What a source encodes: a viewer asking for the same gets the same
 * bytes. The frame rate is always reduced (25/1, never 50/2). */
typedef struct
{
  guint width, height;
  gint fps_numerator, fps_denominator;
  gchar *codec;                /* the audio codec, NULL without audio */
} SourceProfile;

/* Sets PROFILE to a picture of WIDTH x HEIGHT at FPS_NUMERATOR /
 * FPS_DENOMINATOR (both positive) frames a second, reduced, with audio
 * in CODEC (copied; NULL for none). Clear it with source_profile_clear(). */
void source_profile_init (SourceProfile *profile, guint width, guint height, gint fps_numerator,
                          gint fps_denominator, const gchar *codec);
/* The profile's name: 640x480-25_1-opus, 320x240-15_1-none. Free with
 * g_free(). */
gchar *source_profile_name (const SourceProfile *profile);
/* Reads a name made by source_profile_name() into PROFILE (its codec to
 * free with source_profile_clear()); FALSE, with PROFILE empty, for any
 * other text, a rate that is not reduced among it. */
gboolean source_profile_parse (SourceProfile *profile, const gchar *name);
void source_profile_clear (SourceProfile *profile);

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (SourceProfile, source_profile_clear)

G_END_DECLS

#endif
