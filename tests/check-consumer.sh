#!/bin/sh
# Installs the library into a temporary tree and builds a handler against it
# the way an outside project does: with nothing but pkg-config, in C99 and
# in C++17, warnings as errors; then runs it. Also compiles each public
# header on its own in both languages.
#
# Usage: check-consumer.sh BUILD_DIR LIBDIR INCLUDE_DIR CONSUMER_SOURCE LIB
#   LIBDIR       the configured library directory (absolute)
#   INCLUDE_DIR  the source tree's public headers, all of which must be installed
#   LIB          the built library: unused, see tests/meson.build
# Environment: CC, CXX, PKG_CONFIG (the host's tools meson is configured
# with), CAN_RUN (false when host programs cannot run here) and, from meson
# in a cross build, MESON_EXE_WRAPPER.
set -eu
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
build=$1 libdir=$2 include=$3 source=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
meson install -C "$build" --no-rebuild --quiet --destdir "$tmp/root" >/dev/null
lib=$tmp/root$libdir

export PKG_CONFIG_PATH="$lib/pkgconfig"
# A .pc file that names its prefix outright would lead to whatever copy of
# the library is installed there, not to the tree under test.
begin "tarven.pc points into the installed tree (relocatable)"
headers=$($PKG_CONFIG --variable=includedir tarven)/tarven
case $headers in
  "$tmp"/*) ;;
  *) fail "it points to $headers" ;;
esac
done_case
cflags=$($PKG_CONFIG --cflags tarven)
libs=$($PKG_CONFIG --libs tarven)
strict="-Wall -Wextra -Werror -pedantic"

# compiles WHAT COMMAND...: fails with the compiler's messages unless
# COMMAND succeeds.
compiles () {
  what=$1
  shift
  messages=$("$@" 2>&1) || { fail "$what: $messages"; return 1; }
}

begin "each installed header compiles alone as C99 and C++17"
for header in "$include"/*.h; do
  name=${header##*/}
  [ -f "$headers/$name" ] || { fail "$name is not installed"; continue; }
  # The declaration keeps a header of macros alone from being an empty unit.
  printf '#include <%s>\ntypedef int header_check;\n' "$name" >"$tmp/header.c"
  # shellcheck disable=SC2086 # the compiler's options, one word each
  compiles "$name alone as C99" $CC -std=c99 $strict $cflags -fsyntax-only "$tmp/header.c" || true
  # shellcheck disable=SC2086 # the compiler's options, one word each
  compiles "$name alone as C++17" $CXX -std=c++17 $strict $cflags -fsyntax-only -x c++ "$tmp/header.c" || true
done
done_case

# The linker must see the libraries libtarven.so itself needs (the platform
# ones, installed beside it); in a real sysroot they sit in its library
# directory, here a cross linker has to be told where the tree keeps them.
link_tree="-Wl,-rpath-link,$lib"
begin "C99 and C++17 consumers build with pkg-config alone"
built=true
# shellcheck disable=SC2086 # the compiler's options, one word each
compiles "the C99 consumer" $CC -std=c99 $strict -o "$tmp/consumer-c" "$source" $cflags $libs $link_tree ||
  built=false
# shellcheck disable=SC2086 # the compiler's options, one word each
compiles "the C++17 consumer" $CXX -std=c++17 $strict -o "$tmp/consumer-c++" -x c++ "$source" \
  $cflags $libs $link_tree || built=false
done_case

if [ "$CAN_RUN" != true ]; then
  skip_case "both consumers run" "host programs cannot run here (no exe wrapper)"
elif $built; then
  begin "both consumers run and log through the console writer"
  printf '[audio]\nvolume=7\n' >"$tmp/audio.conf"
  for program in consumer-c consumer-c++; do
    out=$(LD_LIBRARY_PATH=$lib ${MESON_EXE_WRAPPER-} "$tmp/$program" "$tmp/audio.conf") || fail "$program fails"
    # Its one message, through the console writer that log_init installed.
    [ "$out" = "<6>consumer of libtarven started" ] || fail "$program printed: $out"
  done
  done_case
fi
finish
