#!/bin/sh
# Compiles one C program as a project outside this tree would: with nothing
# but what pkg-config says about the packages it uses.
# usage: build-with-pkg-config.sh PKG_CONFIG PC_DIR SOURCE OUTPUT DEPFILE PACKAGES COMPILER [FLAG...]
set -eu
pkg_config=$1 pc_dir=$2 source=$3 output=$4 depfile=$5 packages=$6
shift 6
PKG_CONFIG_PATH=$pc_dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export PKG_CONFIG_PATH

cflags=$($pkg_config --cflags $packages)
libs=$($pkg_config --libs $packages)
# The libraries are not installed: the program finds them where they were built.
rpath=
for dir in $($pkg_config --libs-only-L $packages); do
  rpath="$rpath -Wl,-rpath,${dir#-L}"
done
exec "$@" -std=c99 -Wall -Wextra -g -O2 -MD -MF "$depfile" $cflags \
  -o "$output" "$source" $libs $rpath
