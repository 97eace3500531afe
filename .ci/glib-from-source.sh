# shellcheck shell=bash
# Sub-step of .ci/tsan and .ci/fuzz.
# Sourced by the legs that need GLib built with a sanitizer: builds GLib's
# libraries (glib and gobject, or those named) from Debian's source
# package of the installed release (so headers and ABI match the
# system's), with the C compiler in CC and the given sanitizer, into
# TOP/glib-prefix. Everything stays under TOP; a prefix already there
# with those libraries is kept.
#
#   glib_from_source TOP SANITIZER [C_ARGS [LIBRARIES]]
#     e.g. glib_from_source build-tsan thread "" "glib gmodule gobject gio"
# Needs: dpkg-dev libffi-dev libpcre2-dev zlib1g-dev, meson, ninja.

# apt and dpkg may be busy with another user of the machine: retry.
retry () {
  for _ in 1 2 3 4 5; do "$@" && return 0; sleep 15; done
  "$@"
}

# need_deb_src: Debian's source packages are in apt's lists (as root).
need_deb_src () {
  local sources=/etc/apt/sources.list.d/tarven-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    cat > "$sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    retry apt-get update
  fi
}

fetch_glib_source () {
  local top=$1 version
  need_deb_src
  version=$(dpkg-query -W -f='${Version}' "libglib2.0-0:$(dpkg --print-architecture)")
  rm -rf "$top/src" && mkdir -p "$top/src"
  (cd "$top/src" && retry apt-get source -q "glib2.0=$version")
}

build_glib () {
  local top=$1 sanitizer=$2 c_args=$3 libraries=$4 prefix=$1/glib-prefix src libs
  src=$(echo "$top"/src/glib2.0-*/)
  meson setup "$top/glib-build" "$src" --prefix="$prefix" --libdir=lib \
    --wrap-mode=nodownload -Dbuildtype=debugoptimized \
    -Db_sanitize="$sanitizer" -Db_lundef=false -Dc_args="$c_args" \
    -Dselinux=disabled -Dxattr=false -Dlibmount=disabled -Dnls=disabled \
    -Dsysprof=disabled -Dlibelf=disabled -Ddtrace=false -Dsystemtap=false \
    -Dman=false -Dgtk_doc=false -Dtests=false -Dinstalled_tests=false
  # shellcheck disable=SC2086 # the libraries' names, one word each
  libs=$(meson introspect "$top/glib-build" --targets | python3 -c '
import json, sys
for t in json.load(sys.stdin):
    if t["name"] in [name + "-2.0" for name in sys.argv[1:]]:
        print(*t["filename"])' $libraries)
  # shellcheck disable=SC2046,SC2086 # the libraries' paths, one word each
  ninja -C "$top/glib-build" $(for lib in $libs; do realpath --relative-to="$top/glib-build" "$lib"; done)

  # Install what belongs to those libraries (headers, libraries,
  # pkg-config files) as meson would place it; the rest was not built.
  # shellcheck disable=SC2086 # the libraries' names, one word each
  meson introspect "$top/glib-build" --installed | python3 -c '
import json, os, re, shutil, sys
prefix = sys.argv[1]
headers = {"glib": r"include/glib-2\.0/(glib/|glib\.h|glib-unix\.h)|lib/glib-2\.0/include/",
           "gobject": r"include/glib-2\.0/(gobject/|glib-object\.h)",
           "gmodule": r"include/glib-2\.0/gmodule\.h",
           "gio": r"include/glib-2\.0/gio/|include/gio-unix-2\.0/"}
wanted = re.compile("|".join(headers[name] + rf"|lib/lib{name}-2\.0\.so"
                             rf"|lib/pkgconfig/{name}(-[a-z-]+)?-2\.0\.pc"
                             for name in sys.argv[2:]))
for source, target in json.load(sys.stdin).items():
    # Symbolic links come as bare names; they are made below.
    if os.path.isfile(source) and wanted.match(os.path.relpath(target, prefix)):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
' "$prefix" $libraries
  (cd "$prefix/lib" && for lib in $libraries; do
    ln -sf "lib$lib-2.0.so.0".* "lib$lib-2.0.so.0"
    ln -sf "lib$lib-2.0.so.0" "lib$lib-2.0.so"
  done)
}

glib_from_source () {
  local top libraries=${4:-glib gobject} lib
  top=$(realpath -m "$1")
  for lib in $libraries; do
    [ -e "$top/glib-prefix/lib/pkgconfig/$lib-2.0.pc" ] && continue
    ls -d "$top"/src/glib2.0-*/ >/dev/null 2>&1 || fetch_glib_source "$top"
    rm -rf "$top/glib-build" "$top/glib-prefix"
    build_glib "$top" "$2" "${3:-}" "$libraries"
    break
  done
}
