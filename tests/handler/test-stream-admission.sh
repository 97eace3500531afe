#!/bin/sh
# End to end, run as lighttpd would: requests that arrive together, as
# handlers started at once. Of any number of them exactly the device's
# limit of streams, or of live sources, is served; the others get 503
# with Retry-After, and leave no record and no file. A wait for a
# profile's lock that another process holds, and for a source that does
# not get ready, ends by its deadline with a line that says what was
# waited for.
# usage: test-stream-admission.sh SOURCE_ROOT HANDLER [LIBRARY]
# ADMISSION_ARRIVALS and ADMISSION_LIMIT set the burst (6 against 2; the
# benchmark's is 100 against 16).
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

arrivals=${ADMISSION_ARRIVALS:-6} limit=${ADMISSION_LIMIT:-2}
# A profile of its own for each arrival N, small and without audio.
profile_query () { echo "resolution=$((176 + 2 * $1))x144&audio=no"; }

# burst SETTINGS QUERY_FUNCTION: starts $arrivals handlers with the
# static file changed by the sed script SETTINGS (and a long deadline for
# the sources' start, which a slow machine needs for several at once), all
# let go at once, the Nth asking for what QUERY_FUNCTION N prints; waits
# until each answered with its status line. SERVED and REFUSED count the
# 200s and 503s.
burst () {
  sed -e "$1" -e 's/^start-timeout=.*/start-timeout=60/' "$conf/static.conf" >"$work/burst.conf"
  rm -f "$work/gate" "$work"/burst-*.out
  jobs=
  n=1
  while [ "$n" -le "$arrivals" ]; do
    { while [ ! -e "$work/gate" ]; do sleep 0.01; done
      cgi_env "$conf" "$run" "id=$n&duration=60&$($2 "$n")" STREAM_STATIC_CONF="$work/burst.conf" \
        REMOTE_PORT=$((20000 + n)) "$handler" >"$work/burst-$n.out" 2>>"$run/handler.log"; } &
    jobs="$jobs $!"
    n=$((n + 1))
  done
  started=$(date +%s.%N)
  : >"$work/gate"
  wait_until 120 all_answered || fail "not every handler answered"
  echo "# figure: $arrivals arrivals answered in $(awk "BEGIN { print $(date +%s.%N) - $started }") s"
  SERVED=$(statuses | grep -c '^Status: 200')
  REFUSED=$(statuses | grep -c '^Status: 503')
  # shellcheck disable=SC2013 # the files' names, made by the test, have no spaces
  for out in $(grep -l '^Status: 503' "$work"/burst-*.out); do
    grep -q "^Retry-After: [0-9]" "$out" || fail "a 503 without Retry-After: $(tr -cd '[:print:]\n' <"$out")"
  done
}
statuses () {
  for out in "$work"/burst-*.out; do [ -e "$out" ] && sed -n '1{s/\r$//;p;q}' "$out"; done
}
# status_line: the status line of the handler's answer in out, printable.
status_line () { head -n 1 "$work/out" | tr -cd '[:print:]'; }
all_answered () { [ "$(statuses | grep -c '^Status: ')" -eq "$arrivals" ]; }
# end_burst: stops the served handlers (by the PIDs in their session
# files) and waits for every handler of the burst.
end_burst () {
  for file in "$sessions"/session-* "$sessions"/admitted-*; do
    [ -e "$file" ] && kill -TERM "$(basename "$file" | cut -d- -f2)" 2>/dev/null
  done
  # shellcheck disable=SC2086 # the PIDs, one word each
  wait $jobs
}
# expect_served WHAT: the burst served exactly $limit, refused the others,
# and left one session's records for each served, nothing for the others.
expect_served () {
  [ "$SERVED" -eq "$limit" ] && [ "$REFUSED" -eq $((arrivals - limit)) ] ||
    fail "$SERVED served and $REFUSED refused of $arrivals against $1 $limit: $(statuses | sort | uniq -c | tr '\n' ' ')"
  echo "# figure: $SERVED of $arrivals simultaneous arrivals served against $1 $limit"
  started=$(printf '%s\n' "$AUDIT" | grep -c 'event="Started streaming"')
  [ "$started" -eq "$limit" ] || fail "$started sessions started for $limit served"
  left=$(session_files)
  [ -z "$left" ] || fail "session files left: $left"
}

begin "$arrivals requests at once against max-streams=$limit"
sources_fresh
mark
same_profile () { echo "resolution=176x144&audio=no"; }
burst "s/^max-streams=.*/max-streams=$limit/" same_profile
end_burst
since_mark
expect_served max-streams
expect_count "console lines" "$CONSOLE" $((arrivals - limit)) \
  "<4>Rejected a request: The device serves its most streams ($limit)"
done_case

begin "$arrivals profiles at once against max-sources=$limit"
sources_fresh
mark
burst "s/^max-sources=.*/max-sources=$limit/; s/^max-streams=.*/max-streams=$arrivals/" profile_query
locks=$(ls "$sources" | grep -c '\.lock$')
end_burst
since_mark
expect_served max-sources
expect_count "sources started" "$CONSOLE" "$limit" " started: test picture"
[ "$locks" -eq "$limit" ] || fail "$locks lock files for $limit sources: $(ls "$sources")"
done_case

# hold_lock BYTE SECONDS: a process of the test holds the lock of BYTE of
# the profile 176x144-25_1-none's lock file (as a handler starting its
# source, or a leaving source, does) for SECONDS; HOLDER is its PID.
hold_lock () {
  rm -f "$work/held"
  /usr/bin/python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, int(sys.argv[2]))
open(sys.argv[3], "w").close()
time.sleep(float(sys.argv[4]))
' "$sources/176x144-25_1-none.lock" "$1" "$work/held" "$2" &
  HOLDER=$!
  wait_until 10 test -e "$work/held" || fail "the lock was not taken"
}
# A deadline of 1 s for a source's start, so of 2 s for a lock.
sed 's/^start-timeout=.*/start-timeout=1/' "$conf/static.conf" >"$work/short.conf"
while read -r what byte waited; do
  begin "a wait for $waited ends"
  sources_fresh
  hold_lock "$byte" 60
  mark
  asked=$(date +%s.%N)
  cgi_env "$conf" "$run" "id=50&resolution=176x144&audio=no" STREAM_STATIC_CONF="$work/short.conf" \
    "$handler" >"$work/out" 2>>"$run/handler.log"
  echo "# figure: answered $(awk "BEGIN { print $(date +%s.%N) - $asked }") s after the request, against a lock wait of 2 s"
  # Answered while the lock is still held.
  kill -0 "$HOLDER" 2>/dev/null || fail "the handler answered only after the lock was given up"
  kill "$HOLDER"
  wait "$HOLDER" 2>/dev/null
  syslog_sync
  since_mark
  [ "$(status_line)" = "Status: 503 Service Unavailable" ] || fail "answered $(status_line)"
  grep -q "^Retry-After: [0-9]" "$work/out" || fail "no Retry-After"
  expect_in "console lines" "$CONSOLE" "<4>Rejected a request: Waited 2."
  expect_in "console lines" "$CONSOLE" " s for $waited of 176x144-25_1-none"
  expect_no_records
  [ -z "$(session_files)" ] || fail "session files left: $(session_files)"
  done_case
done <<'EOF_CASES'
start 2 the start lock (another handler starting its source)
viewers 1 the viewers' lock (its source leaving)
EOF_CASES

begin "a source that is not ready in time"
sources_fresh
printf '#!/bin/sh\necho $$ >"%s"\nexec sleep 30\n' "$work/stuck.pid" >"$work/stuck-source"
chmod +x "$work/stuck-source"
sed "s|^program=.*|program=$work/stuck-source|" "$work/short.conf" >"$work/stuck.conf"
mark
cgi_env "$conf" "$run" "id=51&resolution=176x144&audio=no" STREAM_STATIC_CONF="$work/stuck.conf" \
  "$handler" >"$work/out" 2>>"$run/handler.log"
[ -s "$work/stuck.pid" ] && kill "$(cat "$work/stuck.pid")"
syslog_sync
since_mark
[ "$(status_line)" = "Status: 500 Internal Server Error" ] || fail "answered $(status_line)"
expect_in "console lines" "$CONSOLE" \
  "<3>Cannot stream: The stream's source 176x144-25_1-none was not ready within 1 s"
expect_no_records
done_case

# The handlers' exit statuses are not waited for one by one: their
# sanitizer reports (the sanitizer build) are read instead.
begin "no sanitizer reports"
if reports=$(grep -E 'Sanitizer|runtime error:' "$run/handler.log"); then
  fail "$reports"
fi
done_case

finish
