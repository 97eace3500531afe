# Sourced by the set-up commands: installs the Debian packages that are
# missing (as root), or names them and stops (as any other user).

# need_packages PACKAGE...
need_packages () {
  missing=
  for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
      *" installed") ;;
      *) missing="$missing $package" ;;
    esac
  done
  [ -z "$missing" ] && return 0

  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing:$missing" >&2
    echo "Install them with: sudo apt-get install$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  # Install first; refresh the package lists only when that fails. Wait for
  # another apt or dpkg run (a parallel leg) rather than fail on its lock.
  lock="-o DPkg::Lock::Timeout=600"
  apt-get install $lock -y --no-install-recommends $missing ||
    { apt-get $lock update && apt-get install $lock -y --no-install-recommends $missing; }
}

# The packages every build needs.
BUILD_PACKAGES="meson ninja-build pkg-config g++ libglib2.0-dev"
# The handler's tests also play its page in a browser.
TEST_PACKAGES="libgtest-dev chromium"
# The example handler: GStreamer's core to build against and the plugins
# it streams with, its web server, system log, client and stream checker.
EXAMPLE_PACKAGES="lighttpd curl libgstreamer1.0-dev gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good rsyslog ffmpeg"
