# Sourced by the stream handler's end-to-end tests (after SOURCE_ROOT and
# HANDLER are set as source_root and handler): a work folder with its own
# configuration, system log and lighttpd, all stopped by a trap, and the
# tests' reporting.
. "$source_root/scripts/serve.sh"
. "$source_root/scripts/syslog.sh"

# The handler's system-log lines must reach a log of the test's own: run
# this test again in a private mount namespace.
syslog_enter_namespace sh "$0" "$@" || { echo "SKIP: no system log of our own here"; exit 77; }

work=$(mktemp -d)
trap 'serve_stop; syslog_stop; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
# lighttpd and env -i start one program: give them the wrapped handler
# (qemu-arm running an ARM build, say) as a script. The wrapper cannot
# follow GStreamer's exec of its plugin scanner (an ARM program too), so
# GStreamer scans its plugins in the handler's own process. Its plugins
# stay those beside the handler itself.
if [ -n "${MESON_EXE_WRAPPER:-}" ]; then
  export STREAM_PLUGIN_DIR="$(dirname "$handler")/gst-plugins"
  set -- $MESON_EXE_WRAPPER
  wrapper=$(command -v "$1")
  shift
  printf '#!/bin/sh\nGST_REGISTRY_FORK=no exec %s %s "%s" "$@"\n' "$wrapper" "$*" "$handler" \
    >"$work/handler"
  chmod +x "$work/handler"
  handler=$work/handler
fi
conf=$work/conf run=$work/run recordings=$work/recordings sessions=$work/sessions
mkdir -p "$conf" "$run" "$recordings" "$sessions" "$work/syslog"
cp "$source_root/handler/conf/audio.conf" "$conf/"
sed -e "s|^recordings=.*|recordings=$recordings|" -e "s|^sessions=.*|sessions=$sessions|" \
  "$source_root/handler/conf/static.conf" >"$conf/static.conf"

for tool in curl ffprobe; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is missing: install it (./run-tests does)"; exit 1; }
done
syslog_start "$work/syslog" || exit 1
serve_start "$source_root/handler/lighttpd/demo.conf" "$handler" "$conf" "$run"
case $? in
  0) ;;
  2) echo "SKIP: lighttpd cannot be started here"; exit 77 ;;
  *) echo "lighttpd refuses handler/lighttpd/demo.conf"; exit 1 ;;
esac
: >>"$run/handler.log"
: >>"$run/audit.log"

failures=0
fail () {
  echo "not ok - $name: $*" | tee -a "$work/failed-checks"
  failures=$((failures + 1))
}
begin () {
  name=$1
  before=$failures
}
done_case () {
  [ "$failures" = "$before" ] && echo "ok - $name"
}
# finish: the test's exit status; on failure, the logs that explain it.
finish () {
  if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed. The handler's stderr:"
    cut -c 1-300 "$run/handler.log"
    echo "The system log:"
    cat "$SYSLOG_AUTH_LOG"
    # Again last, where a log cut to its tail still shows them.
    echo "The failed checks:"
    cut -c 1-2000 "$work/failed-checks"
  fi
  [ "$failures" -eq 0 ]
}

# mark: remembers how long the logs are, for since_mark.
mark () {
  console_size=$(wc -c <"$run/handler.log")
  audit_size=$(wc -c <"$run/audit.log")
  syslog_size=$(wc -c <"$SYSLOG_AUTH_LOG")
}
# since_mark: CONSOLE, AUDIT and ACCESS hold what the handler's stderr, the
# audit file and the system log gained since mark.
since_mark () {
  CONSOLE=$(tail -c +$((console_size + 1)) "$run/handler.log")
  AUDIT=$(tail -c +$((audit_size + 1)) "$run/audit.log")
  ACCESS=$(tail -c +$((syslog_size + 1)) "$SYSLOG_AUTH_LOG")
}

# expect_in WHAT TEXT PATTERN...: each fixed-text PATTERN is in TEXT.
expect_in () {
  what=$1 text=$2
  shift 2
  for pattern in "$@"; do
    printf '%s\n' "$text" | grep -qF -- "$pattern" || fail "$what lacks '$pattern'; it is: $text"
  done
}
# expect_lines_in_order TEXT PATTERN...: the patterns appear on successive
# lines of TEXT in this order (other lines may come between).
expect_lines_in_order () {
  text=$1
  shift
  rest=$text
  for pattern in "$@"; do
    line=$(printf '%s\n' "$rest" | grep -nF -- "$pattern" | head -n 1 | cut -d: -f1)
    if [ -z "$line" ]; then
      fail "'$pattern' missing or out of order in: $text"
      return
    fi
    rest=$(printf '%s\n' "$rest" | tail -n +$((line + 1)))
  done
}
# expect_count WHAT TEXT N PATTERN: TEXT has exactly N lines with PATTERN.
expect_count () {
  found=$(printf '%s\n' "$2" | grep -cF -- "$4")
  [ "$found" = "$3" ] || fail "$1 has $found lines with '$4', expected $3: $2"
}
