#!/bin/sh
# Compiles one C program as a project outside this tree would: with nothing
# but what pkg-config says about the packages it uses.
# usage: build-with-pkg-config.sh PKG_CONFIG PC_DIR OUTPUT DEPFILE PACKAGES SOURCE... -- COMPILER [FLAG...]
set -eu
pkg_config=$1 pc_dir=$2 output=$3 depfile=$4 packages=$5
shift 5
sources=
while [ "$1" != -- ]; do
  sources="$sources $1"
  shift
done
shift
PKG_CONFIG_PATH=$pc_dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export PKG_CONFIG_PATH

# shellcheck disable=SC2086 # the package names, one word each
cflags=$($pkg_config --cflags $packages)
# shellcheck disable=SC2086 # the package names, one word each
libs=$($pkg_config --libs $packages)
# The libraries are not installed: the program finds them where they were
# built.
rpath=
# shellcheck disable=SC2086 # the package names, one word each
for dir in $($pkg_config --libs-only-L $packages); do
  rpath="$rpath -Wl,-rpath,${dir#-L}"
done
# One object per unit, so that the depfile names every unit's headers.
: >"$depfile"
objects=
for source in $sources; do
  object=$output-$(basename "$source" .c).o
  # shellcheck disable=SC2086 # pkg-config's options, one word each
  "$@" -std=c99 -Wall -Wextra -g -O2 -MD -MT "$output" -MF "$object.d" $cflags \
    -c -o "$object" "$source"
  cat "$object.d" >>"$depfile"
  objects="$objects $object"
done
# shellcheck disable=SC2086 # the objects and pkg-config's options, one word each
exec "$@" -o "$output" $objects $libs $rpath
