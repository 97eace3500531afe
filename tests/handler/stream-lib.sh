# shellcheck shell=sh
# Sourced by the stream handler's end-to-end tests (after source_root and
# handler are set): the fixture. The test runs again in a private mount
# namespace, with a work folder of its own whose configuration, system log
# and lighttpd a trap stops; mark and since_mark read what the logs gained.
# shellcheck disable=SC2154 # set by the test that sources this
. "$source_root/scripts/lib.sh"

# The handler's system-log lines must reach a log of the test's own.
syslog_enter_namespace sh "$0" "$@" || skip_all "no system log of the test's own here"

work=$(mktemp -d)
trap 'serve_stop; sources_stop "$work"; syslog_stop; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
# lighttpd and env -i start one program: give them the wrapped handler
# (exe_wrap) when the build has an exe wrapper. Its plugins stay those
# beside the handler itself. The live sources the handler starts and the
# login follower are built beside it, and wrapped alike.
source_program=$(dirname "$handler")/stream-source
if [ -n "${MESON_EXE_WRAPPER:-}" ]; then
  STREAM_PLUGIN_DIR=$(dirname "$handler")/gst-plugins; export STREAM_PLUGIN_DIR
  exe_wrap "$(dirname "$handler")/stream-auth-audit" "$work/stream-auth-audit"
  exe_wrap "$source_program" "$work/stream-source"
  exe_wrap "$handler" "$work/stream-handler"
  source_program=$work/stream-source handler=$work/stream-handler
fi
make_run_folder "$source_root" "$work" "$source_program"
# shellcheck disable=SC2034 # for the tests that source this
conf=$work/conf run=$work/run recordings=$work/recordings sessions=$work/sessions
sources=$work/sources
# source_pids: the live sources, by the PIDs in their lock files.
source_pids () { cat "$sources"/*.lock 2>/dev/null; }
# sources_fresh: stops the running sources, so that the next live session
# starts a source of its own and its stream starts with the session, not
# at an earlier key frame.
sources_fresh () { sources_stop "$work"; }

for tool in curl ffprobe; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is missing: install it (./run-tests does)" >&2; exit 1; }
done
syslog_start "$work/syslog" || exit 1
serve_start "$source_root/handler/lighttpd/demo.conf" "$handler" "$conf" "$run"
case $? in
  0) ;;
  2) skip_all "lighttpd cannot be started here" ;;
  *) echo "lighttpd refuses handler/lighttpd/demo.conf" >&2; exit 1 ;;
esac
: >>"$run/handler.log"
: >>"$run/audit.log"
# What finish shows after a failure.
REPORT_LOGS="$run/handler.log $SYSLOG_AUTH_LOG"

# mark: remembers how long the logs are, for since_mark.
mark () {
  console_size=$(wc -c <"$run/handler.log")
  audit_size=$(wc -c <"$run/audit.log")
  syslog_size=$(wc -c <"$SYSLOG_AUTH_LOG")
}
# since_mark: sets CONSOLE, AUDIT and ACCESS to what the handler's stderr,
# the audit file and the system log gained since mark.
since_mark () {
  # shellcheck disable=SC2034 # for the tests that source this
  CONSOLE=$(tail -c +$((console_size + 1)) "$run/handler.log")
  AUDIT=$(tail -c +$((audit_size + 1)) "$run/audit.log")
  ACCESS=$(tail -c +$((syslog_size + 1)) "$SYSLOG_AUTH_LOG")
}
# session_files: the marks of running sessions in the sessions folder (the
# counter store beside them stays).
session_files () {
  ls "$sessions" | grep -v '^counters$'
}

# expect_no_records: fails when the request since mark left a session's
# audit record or an access line (since_mark sets AUDIT and ACCESS). The
# login follower's records of failed logins may arrive a moment late, and
# test-stream-attacks.sh checks them: only session records count here.
expect_no_records () {
  no_records_sessions=$(printf '%s\n' "$AUDIT" | grep -v 'event="Login failed"')
  [ -z "$no_records_sessions" ] || fail "audit records written: $AUDIT"
  case $ACCESS in *session*) fail "access line written: $ACCESS" ;; esac
}
