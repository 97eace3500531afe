/* A stream profile's name: one name per profile, made and read back, and
 * nothing else read as one (a source takes it as its argument and makes
 * file names of it). */
#include <glib.h>

#include "profile.h"

static void
test_made_and_read (void)
{
  static const struct
  {
    guint width, height;
    gint numerator, denominator;
    const gchar *codec, *name;
  } cases[] = {
    { 640, 480, 25, 1, "opus", "640x480-25_1-opus" },
    { 320, 240, 15, 1, NULL, "320x240-15_1-none" },
    /* One profile however the request spells its rate. */
    { 640, 480, 50, 2, "opus", "640x480-25_1-opus" },
    { 1280, 720, 60000, 2002, "vorbis", "1280x720-30000_1001-vorbis" },
  };

  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    {
      g_auto (SourceProfile) made = { 0 };
      g_auto (SourceProfile) read = { 0 };

      source_profile_init (&made, cases[i].width, cases[i].height, cases[i].numerator,
                           cases[i].denominator, cases[i].codec);
      g_autofree gchar *name = source_profile_name (&made);
      g_assert_cmpstr (name, ==, cases[i].name);
      g_assert_true (source_profile_parse (&read, name));
      g_assert_cmpuint (read.width, ==, made.width);
      g_assert_cmpuint (read.height, ==, made.height);
      g_assert_cmpint (read.fps_numerator, ==, made.fps_numerator);
      g_assert_cmpint (read.fps_denominator, ==, made.fps_denominator);
      g_assert_cmpstr (read.codec, ==, cases[i].codec);
    }
}

static void
test_refused (void)
{
  static const gchar *const names[] = {
    "",
    "640x480-25_1",
    "640x480-25_1-",
    "640x480-25-opus",
    "640x480-50_2-opus",         /* the rate not reduced: a second name */
    "0x480-25_1-opus",
    "640x0-25_1-opus",
    "640x480-0_1-none",
    "640x480-25_0-none",
    "640x480--25_1-none",
    "640x-480-25_1-none",
    "+640x480-25_1-none",
    " 640x480-25_1-none",
    "0640x480-25_1-none",
    "640x480-25_1-OPUS",
    "640x480-25_1-opus ",
    "640x480-25_1-opus/../x",
    "640x480-25_1-abcdefghijklmnop", /* longer than any codec */
    "99999999999x480-25_1-opus",
  };

  for (gsize i = 0; i < G_N_ELEMENTS (names); i++)
    {
      SourceProfile profile = { 1, 1, 1, 1, NULL };

      if (source_profile_parse (&profile, names[i]))
        g_error ("'%s' was read as a profile", names[i]);
      g_assert_cmpuint (profile.width, ==, 0);
      g_assert_null (profile.codec);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/profile/made-and-read", test_made_and_read);
  g_test_add_func ("/profile/refused", test_refused);
  return g_test_run ();
}
