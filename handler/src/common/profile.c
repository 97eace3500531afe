/* A stream profile's name, made and read here only. */
#include "profile.h"

#include <stdio.h>

/* The codec names GStreamer's encoders go by are short and lower case. */
#define CODEC_CHARS 15

static gint
greatest_divisor (gint a, gint b)
{
  while (b != 0)
    {
      gint rest = a % b;
      a = b;
      b = rest;
    }
  return a;
}

void
source_profile_init (SourceProfile *profile, guint width, guint height, gint fps_numerator,
                     gint fps_denominator, const gchar *codec)
{
  gint divisor = greatest_divisor (fps_numerator, fps_denominator);

  *profile = (SourceProfile) { width, height, fps_numerator / divisor,
                               fps_denominator / divisor, g_strdup (codec) };
}

gchar *
source_profile_name (const SourceProfile *profile)
{
  return g_strdup_printf ("%ux%u-%d_%d-%s", profile->width, profile->height,
                          profile->fps_numerator, profile->fps_denominator,
                          profile->codec != NULL ? profile->codec : "none");
}

/* Only the name source_profile_name() makes of it: no sign, space or
 * leading zero that sscanf() lets by, so that one profile has one name. */
gboolean
source_profile_parse (SourceProfile *profile, const gchar *name)
{
  gchar codec[CODEC_CHARS + 1];
  int end = 0;

  *profile = (SourceProfile) { 0 };
  if (sscanf (name, "%ux%u-%d_%d-%" G_STRINGIFY (CODEC_CHARS) "[a-z]%n", &profile->width,
              &profile->height, &profile->fps_numerator, &profile->fps_denominator, codec,
              &end) == 5
      && name[end] == '\0' && profile->width > 0 && profile->height > 0
      && profile->fps_numerator > 0 && profile->fps_denominator > 0
      && greatest_divisor (profile->fps_numerator, profile->fps_denominator) == 1)
    {
      profile->codec = g_str_equal (codec, "none") ? NULL : g_strdup (codec);
      g_autofree gchar *again = source_profile_name (profile);
      if (g_str_equal (again, name))
        return TRUE;
    }
  source_profile_clear (profile);
  *profile = (SourceProfile) { 0 };
  return FALSE;
}

void
source_profile_clear (SourceProfile *profile)
{
  g_clear_pointer (&profile->codec, g_free);
}
