#!/bin/sh
# End to end: attacks on the stream handler's web server, each with its
# answer and no session record: requests without a login or with a wrong
# one, and path traversal in every path-like input, from a table; then 20
# wrong passwords from one address (blocked by fail2ban and audited, while
# another address still logs in), and a viewer that starts while 200 idle
# connections are open. It runs in a network namespace of its own, whose
# loopback addresses are the clients and whose firewall is fail2ban's; TAP,
# skipped as a whole where that namespace, fail2ban or nft is missing. The
# figures (time per refused login, time until a block, a viewer's start
# with and without the idle connections) are printed as TAP comments.
# usage: test-stream-attacks.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/scripts/lib.sh"

if [ "${ATTACK_NETNS:-}" != 1 ]; then
  for tool in fail2ban-server nft ip python3; do
    command -v $tool >/dev/null 2>&1 || skip_all "$tool is missing (./run-tests installs it)"
  done
  [ "$(id -u)" -eq 0 ] || skip_all "fail2ban's firewall needs root"
  unshare -n true 2>/dev/null || skip_all "no network namespace can be made here"
  ATTACK_NETNS=1 exec unshare -n sh "$0" "$@"
fi
ip link set lo up
. "$source_root/tests/handler/stream-lib.sh"
trap 'kill ${IDLE_PID:-} 2>/dev/null; blocker_stop; serve_stop; syslog_stop; rm -rf "$work"' EXIT

# How long a block lasts here (the shipped jail: 15 minutes).
BAN_SECONDS=6
blocker_start "$source_root" "$work/fail2ban" "$run/failed-logins.log" "$STREAM_AUTH_AUDIT" \
  "$run/audit.log" $BAN_SECONDS || exit 1
REPORT_LOGS="$REPORT_LOGS $run/error.log $work/fail2ban/fail2ban.log"
me="$SERVE_USER:$SERVE_PASSWORD"

# audit_has PATTERN: true when the audit log has a line with PATTERN.
audit_has () {
  grep -qF -- "$1" "$run/audit.log"
}
audit_count () {
  grep -cF -- "$1" "$run/audit.log"
}
# captured_login PATH: the Authorization header that logged in for PATH.
captured_login () {
  serve_request "$1" -v -o /dev/null --digest -u "$me" 2>&1 | sed -n 's/^> Authorization: //p' | tr -d '\r'
}
expect_no_session () {
  since_mark
  case $AUDIT in *streaming*) fail "session records written: $AUDIT" ;; esac
  case $ACCESS in *session*) fail "access line written: $ACCESS" ;; esac
  [ -z "$(session_files)" ] || fail "a session runs: $(session_files)"
}

replayed=$(captured_login /index.html)
stale=$(printf '%s' "$replayed" | sed 's/nonce="[0-9a-f]*:/nonce="60000000:/')
long=$(head -c 9000 /dev/zero | tr '\0' a)
# A user name that would end its field and add others to the record.
forged=$(printf '%s' "$replayed" |
  sed 's/username="[^"]*"/username="x\\" remote=\\"10.9.9.9\\" event=\\"Address unblocked"/')

# The table: name | answer | path | login (none, wrong-password,
# wrong-user, forged-user, stale-nonce, replay, long-header, basic,
# basic-wrong, basic-over-http or right) |
# user whose failed login is audited, as the audit record writes it, - for
# none.
while IFS='|' read -r name answer path login audited; do
  [ -n "$name" ] || continue
  begin "$name"
  mark
  case $login in
    none) set -- ;;
    wrong-password) set -- --digest -u "$SERVE_USER:wrong" ;;
    wrong-user) set -- --digest -u "intruder:$SERVE_PASSWORD" ;;
    stale-nonce) set -- -H "Authorization: $stale" ;;
    replay) set -- -H "Authorization: $replayed" ;;
    forged-user) set -- -H "Authorization: $forged" ;;
    long-header) set -- --digest -u "$me" -H "X-Filler: $long" ;;
    basic | basic-over-http) set -- --basic -u "$me" ;;
    basic-wrong) set -- --basic -u "$SERVE_USER:wrong" ;;
    right) set -- --digest -u "$me" ;;
  esac
  # Plain HTTP only redirects, before any login is asked for.
  status=$([ "$login" != basic-over-http ] || SERVE_URL=$SERVE_HTTP_URL
    serve_request "$path" "$@" --max-time 10 -o "$work/body" -w '%{http_code}')
  if [ "$login" = replay ] && [ "$status" = 200 ]; then
    # lighttpd 1.4.69 does not count a nonce's uses: within its lifetime a
    # captured login can be sent again (TLS keeps it from being captured).
    tap_count=$((${tap_count:-0} + 1))
    echo "not ok $tap_count $name # TODO lighttpd accepts a replayed digest within the nonce's lifetime"
    continue
  fi
  [ "$status" = "$answer" ] || fail "answer $status, expected $answer"
  ! grep -q 'root:' "$work/body" 2>/dev/null || fail "a file outside the page was served"
  if [ "$audited" != - ]; then
    wait_until 5 audit_has "user=\"$audited\" remote=\"127.0.0.1\" port=0 event=\"Login failed\"" ||
      fail "no audit record of the failed login"
  fi
  ! grep -q 'remote="10.9.9.9"' "$run/audit.log" || fail "a forged record: $(cat "$run/audit.log")"
  syslog_sync
  expect_no_session
  done_case
done <<EOF_CASES
no login|401|/stream?id=1|none|-
wrong password|401|/stream?id=1|wrong-password|$SERVE_USER
wrong user|401|/stream?id=1|wrong-user|intruder
a user name with quotes|401|/index.html|forged-user|x\x22 remote=\x2210.9.9.9\x22 event=\x22Address unblocked
an expired digest nonce|401|/index.html|stale-nonce|$SERVE_USER
a replayed digest nonce|401|/index.html|replay|-
an overlong header|431|/stream?id=1|long-header|-
Basic over plain HTTP|301|/basic/stream?id=1|basic-over-http|-
Basic where digest is asked for|401|/stream?id=1|basic|$SERVE_USER
a wrong Basic password|401|/basic/stream?id=1|basic-wrong|$SERVE_USER
traversal in id|400|/stream?id=../../etc/passwd|right|-
traversal in id, percent-encoded|400|/stream?id=%2e%2e%2f%2e%2e%2fetc%2fpasswd|right|-
traversal in a playback id|400|/stream?mode=playback&id=1/../../../etc/passwd|right|-
traversal in the page's path|404|/../../../etc/passwd|right|-
traversal in the page's path, percent-encoded|404|/%2e%2e/%2e%2e/%2e%2e/etc/passwd|right|-
traversal in the page's path, encoded slashes|404|/..%2f..%2f..%2fetc%2fpasswd|right|-
traversal below a page file|404|/viewer.js/../../../../etc/passwd|right|-
traversal below the stream|404|/stream/../../../../etc/passwd|right|-
traversal with backslashes|404|/..%5c..%5c..%5cetc%5cpasswd|right|-
EOF_CASES

# attempt SOURCE CREDENTIALS PATH: the answer to a digest login from
# SOURCE (000: none, the connection refused).
attempt () {
  serve_request "$3" --interface "$1" --digest -u "$2" --max-time 5 -o /dev/null -w '%{http_code}'
}
begin "20 wrong passwords from one address: blocked and audited"
mark
answers= first_refused=
started=$(date +%s%N)
for i in $(seq 20); do
  answer=$(attempt 127.0.0.2 "$SERVE_USER:wrong" /index.html)
  [ "$i" -gt 1 ] || per_attempt_ms=$((($(date +%s%N) - started) / 1000000))
  [ "$answer" != 000 ] || [ -n "$first_refused" ] ||
    first_refused="$i $((($(date +%s%N) - started) / 1000000))"
  answers="$answers $answer"
done
case "$answers" in *200*) fail "a wrong password logged in: $answers" ;; esac
[ "$answer" = 000 ] || fail "not blocked after 20 wrong passwords: $answers"
case "$answers" in " 401 401 401 401 401"*) ;; *) fail "refused before 5 failures: $answers" ;; esac
# shellcheck disable=SC2086 # one status a word
refused=$(printf '%s\n' $answers | grep -c 401)
wait_until 5 test "$(audit_count 'remote="127.0.0.2" port=0 event="Login failed"')" -ge "$refused"
audited=$(audit_count 'remote="127.0.0.2" port=0 event="Login failed"')
[ "$audited" = "$refused" ] || fail "$refused refused logins, $audited audited"
wait_until 5 audit_has 'user=- remote="127.0.0.2" port=0 event="Address blocked"' ||
  fail "the block is not audited"
echo "# figure: a refused login takes $per_attempt_ms ms; the block came at attempt ${first_refused% *}, ${first_refused#* } ms after the first; answers:$answers"
expect_no_session
done_case

begin "a blocked address learns nothing, another still logs in"
answer=$(attempt 127.0.0.2 "$me" /index.html)
[ "$answer" = 000 ] || fail "the blocked address got $answer for the right password"
answer=$(attempt 127.0.0.3 "$me" /index.html)
[ "$answer" = 200 ] || fail "another address got $answer for the right password"
done_case

begin "the block ends, and is audited"
wait_until $((BAN_SECONDS + 10)) audit_has 'user=- remote="127.0.0.2" port=0 event="Address unblocked"' ||
  fail "no audit record of the block's end"
answer=$(attempt 127.0.0.2 "$me" /index.html)
[ "$answer" = 200 ] || fail "the unblocked address got $answer for the right password"
done_case

# viewer_start NAME: a viewer's first seconds of stream; sets START_MS, the
# time until its first byte.
viewer_start () {
  out=$(serve_request "/stream?duration=2&id=$1" --digest -u "$me" --max-time 20 -o "$work/view.webm" \
    -w '%{http_code} %{time_starttransfer}')
  START_MS=$(printf '%s' "${out#* }" | awk '{ printf "%d", $1 * 1000 }')
  [ "${out% *}" = 200 ] || fail "viewer's answer ${out% *}"
  [ "$(media_probe "$work/view.webm" v stream=codec_name)" = vp8 ] || fail "the viewer got no video"
}
# handlers_running: the number of lighttpd's children that are handlers
# (the login follower is one too, without their settings).
handlers_running () {
  handlers=0
  for pid in $(ps -o pid= --ppid "$SERVE_PID"); do
    ! tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q '^STREAM_STATIC_CONF=' ||
      handlers=$((handlers + 1))
  done
  echo $handlers
}
no_handler () {
  [ "$(handlers_running)" = 0 ]
}
begin "a viewer starts while 200 idle connections are open"
# The first stream of a run also makes GStreamer's registry: not counted.
viewer_start 30
viewer_start 31
alone_ms=$START_MS
wait_until 10 no_handler || fail "the viewers' handlers do not end"
python3 "$source_root/tests/handler/idle-connections.py" 127.0.0.4 127.0.0.1 "$STREAM_PORT" 200 60 \
  >"$work/idle.out" 2>&1 &
IDLE_PID=$!
wait_until 20 grep -q '^open 200$' "$work/idle.out" || fail "the idle connections: $(cat "$work/idle.out")"
no_handler || fail "idle connections run handlers: $(ps -o pid,comm --ppid "$SERVE_PID")"
viewer_start 32
echo "# figure: a viewer's first byte after $alone_ms ms alone, $START_MS ms beside 200 idle connections"
kill "$IDLE_PID" 2>/dev/null
wait "$IDLE_PID" 2>/dev/null
IDLE_PID=
done_case
finish
