#!/bin/sh
# End to end: attacks on the stream handler's web server, each with its
# answer and no session record: requests without a login or with a wrong
# one, and path traversal in every path-like input, from a table; then 20
# wrong passwords from one address (5 checked, then refused unchecked by
# the login gate, blocked by fail2ban and audited, while another address
# still logs in), a viewer that starts while 200 idle connections are
# open, one that starts during a slowloris and a slow read of 2,000
# connections each (slowhttptest), and hydra guessing with 1, 16 and 64
# tasks at once (5 checked guesses each). It runs in a network namespace
# of its own, whose loopback addresses are the clients (the attack tools,
# which cannot choose one, get theirs from the namespace's firewall by
# their user) and whose firewall is fail2ban's; TAP, skipped as a whole
# where that namespace, fail2ban or nft is missing. The figures (time per
# refused login, time until a block, a viewer's first byte beside the
# idle connections and the attacks, checked guesses) are printed as TAP
# comments.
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
# How long a block lasts here (the shipped jail and login gate: 15
# minutes): the gate's copy says so too.
BAN_SECONDS=6
if [ -z "${STREAM_LOGIN_GATE:-}" ]; then
  STREAM_LOGIN_GATE=$(mktemp --suffix=.lua)
  sed "s/^local BLOCK = .*/local BLOCK = $BAN_SECONDS/" "$source_root/handler/lighttpd/login-gate.lua" \
    >"$STREAM_LOGIN_GATE"
  export STREAM_LOGIN_GATE
fi
. "$source_root/tests/handler/stream-lib.sh"
trap 'stop_attacks; blocker_stop; serve_stop; sources_stop "$work"; syslog_stop; rm -rf "$work" "$STREAM_LOGIN_GATE"' EXIT
# The attack tools of a case, by PID; each tool leads a process group of
# its own (as_attacker), which holds the processes it forks (hydra's tasks).
ATTACK_PIDS=
# stop_attack PID: stops the attack tool PID and whatever it forked.
stop_attack () {
  kill -- "-$1" 2>/dev/null
  wait "$1" 2>/dev/null
  # A task that outlived its parent's end.
  kill -KILL -- "-$1" 2>/dev/null
}
stop_attacks () {
  [ -z "${IDLE_PID:-}" ] || { kill "$IDLE_PID" 2>/dev/null; wait "$IDLE_PID" 2>/dev/null; }
  for pid in $ATTACK_PIDS; do stop_attack "$pid"; done
  IDLE_PID= ATTACK_PIDS=
}
blocker_start "$source_root" "$work/fail2ban" "$run/failed-logins.log" "$STREAM_AUTH_AUDIT" \
  "$run/audit.log" $BAN_SECONDS "$STREAM_PORT,$STREAM_HTTP_PORT" || exit 1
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
# A nonce the server never gave, and an MD5 answer to its SHA-256
# challenge: refused before any password is checked.
invented=$(printf '%s' "$replayed" | sed 's/nonce="[^"]*"/nonce="6595c000:0123456789abcdef0123456789abcdef01234567"/')
md5=$(printf '%s' "$replayed" | sed 's/algorithm=SHA-256/algorithm=MD5/')
long=$(head -c 9000 /dev/zero | tr '\0' a)
# A user name that would end its field and add others to the record.
forged=$(printf '%s' "$replayed" |
  sed 's/username="[^"]*"/username="x\\" remote=\\"10.9.9.9\\" event=\\"Address unblocked"/')

# The table: name | answer | path | login (none, wrong-password,
# wrong-user, forged-user, stale-nonce, invented-nonce, md5-answer,
# replay, long-header, basic,
# basic-wrong, basic-over-http or right) |
# user whose failed login is audited, as the audit record writes it, - for
# none.
row_addr=127.0.0.100
while IFS='|' read -r name answer path login audited; do
  [ -n "$name" ] || continue
  begin "$name"
  # Each row from an address of its own: the login gate refuses an
  # address with 5 refused logins, right password or not.
  row_addr=127.0.0.$((${row_addr##*.} + 1))
  mark
  case $login in
    none) set -- ;;
    wrong-password) set -- --digest -u "$SERVE_USER:wrong" ;;
    wrong-user) set -- --digest -u "intruder:$SERVE_PASSWORD" ;;
    stale-nonce) set -- -H "Authorization: $stale" ;;
    invented-nonce) set -- -H "Authorization: $invented" ;;
    md5-answer) set -- -H "Authorization: $md5" ;;
    replay) set -- -H "Authorization: $replayed" ;;
    forged-user) set -- -H "Authorization: $forged" ;;
    long-header) set -- --digest -u "$me" -H "X-Filler: $long" ;;
    basic | basic-over-http) set -- --basic -u "$me" ;;
    basic-wrong) set -- --basic -u "$SERVE_USER:wrong" ;;
    right) set -- --digest -u "$me" ;;
  esac
  # Plain HTTP only redirects, before any login is asked for.
  # shellcheck disable=SC2030 # the plain URL is meant for this request alone
  status=$([ "$login" != basic-over-http ] || SERVE_URL=$SERVE_HTTP_URL
    serve_request "$path" "$@" --interface $row_addr --max-time 10 -o "$work/body" -w '%{http_code}')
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
    wait_until 5 audit_has "user=\"$audited\" remote=\"$row_addr\" port=0 event=\"Login failed\"" ||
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
an invented digest nonce|401|/index.html|invented-nonce|$SERVE_USER
an MD5 answer to the SHA-256 challenge|401|/index.html|md5-answer|$SERVE_USER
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
# Five checked, then the login gate's 429 until the firewall's block.
case "$answers" in " 401 401 401 401 401 429"*) ;; *) fail "not 5 checked, then refused unchecked: $answers" ;; esac
# shellcheck disable=SC2086 # one status a word
refused=$(printf '%s\n' $answers | grep -c '401\|429')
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
# idle_open: true when every holder of idle connections has them open.
idle_open () {
  [ "$(cat "$work"/idle-*.out 2>/dev/null | grep -c '^open 25$')" = 8 ]
}
begin "a viewer starts while 200 idle connections are open"
# The first stream of a run also makes GStreamer's registry: not counted.
viewer_start 30
viewer_start 31
alone_ms=$START_MS
wait_until 10 no_handler || fail "the viewers' handlers do not end"
# From 8 addresses: one holds no more than 32.
IDLE_PID=
for i in 1 2 3 4 5 6 7 8; do
  python3 "$source_root/tests/handler/idle-connections.py" 127.0.0.$((40 + i)) 127.0.0.1 "$STREAM_PORT" 25 60 \
    >"$work/idle-$i.out" 2>&1 &
  IDLE_PID="$IDLE_PID $!"
done
wait_until 20 idle_open || fail "the idle connections: $(cat "$work"/idle-*.out)"
no_handler || fail "idle connections run handlers: $(ps -o pid,comm --ppid "$SERVE_PID")"
viewer_start 32
echo "# figure: a viewer's first byte after $alone_ms ms alone, $START_MS ms beside 200 idle connections"
stop_attacks
done_case

# The attack tools cannot choose their address: each runs as a user of its
# own, whose connections the namespace's firewall gives an address of its
# own (attacker_addr UID ADDRESS).
nft add table ip net-attackers && nft add chain ip net-attackers out '{ type nat hook postrouting priority 100; }' ||
  fail "no address of their own for the attackers"
# A new connection that reuses the ports of a closing one takes over its
# address: closing connections are forgotten within a second here (this
# namespace's own settings).
for state in time_wait close fin_wait close_wait last_ack; do
  sysctl -qw net.netfilter.nf_conntrack_tcp_timeout_$state=1
done
attacker_addr () {
  nft add rule ip net-attackers out meta skuid "$1" ip daddr 127.0.0.1 snat to "$2"
}
# as_attacker UID DIR COMMAND...: in place of this (background) shell,
# COMMAND as that user in DIR, with room for 4,000 descriptors: $! is its
# PID and that of its process group (see stop_attack).
as_attacker () {
  attacker_uid=$1
  cd "$2" || exit 1
  shift 2
  ulimit -n 4096
  exec setsid setpriv --reuid="$attacker_uid" --regid="$attacker_uid" --clear-groups "$@"
}
# open_from ADDRESS: the connections to lighttpd's ports from ADDRESS.
open_from () {
  ss -Htn state established "( sport = :$STREAM_PORT or sport = :$STREAM_HTTP_PORT )" dst "$1" | wc -l
}

slow_case="slowloris and slow read of 2,000 connections each, from two addresses: another gets in"
if [ -n "${MESON_EXE_WRAPPER:-}" ]; then
  skip_case "$slow_case" "the emulated handler (${MESON_EXE_WRAPPER%% *}) beside 4,000 connections takes longer than the case may run"
elif ! command -v slowhttptest >/dev/null 2>&1; then
  skip_case "$slow_case" "slowhttptest is missing (./run-tests installs it)"
else
  begin "$slow_case"
  attacker_addr 60001 127.0.0.21
  attacker_addr 60002 127.0.0.22
  # shellcheck disable=SC2031 # only the plain-HTTP row changed SERVE_URL, in its subshell
  as_attacker 60001 / slowhttptest -H -c 2000 -r 1000 -i 5 -l 20 -p 3 -u "$SERVE_URL/" \
    >"$work/slowloris.out" 2>&1 &
  ATTACK_PIDS="$ATTACK_PIDS $!"
  # shellcheck disable=SC2031 # as above
  as_attacker 60002 / slowhttptest -X -c 2000 -r 1000 -w 512 -y 1024 -n 5 -z 32 -k 3 -l 20 -p 3 \
    -u "$SERVE_URL/" >"$work/slowread.out" 2>&1 &
  ATTACK_PIDS="$ATTACK_PIDS $!"
  # Both have tried all their connections after 2 s at that rate.
  sleep 4
  held_loris=$(open_from 127.0.0.21) held_read=$(open_from 127.0.0.22)
  out=$(serve_request "/stream?duration=1&id=40" --interface 127.0.0.23 --digest -u "$me" --max-time 15 \
    -o "$work/view.webm" -w '%{http_code} %{time_starttransfer}')
  [ "${out% *}" = 200 ] || fail "the other address's viewer got ${out% *}"
  held_loris_after=$(open_from 127.0.0.21)
  [ "$held_loris" -le 32 ] && [ "$held_read" -le 32 ] ||
    fail "one address holds more than 32 connections: $held_loris (slowloris), $held_read (slow read)"
  [ "$held_loris_after" -gt 0 ] || fail "slowloris holds no connection: $(tail -n 5 "$work/slowloris.out")"
  echo "# figure: beside slowloris (holding $held_loris connections) and slow read ($held_read), of 2,000 tried each, another address's first byte after ${out#* } s"
  stop_attacks
  sleep 2
  done_case
fi

brute_case="hydra with 1, 16 and 64 tasks at once: 5 checked guesses each, all audited, counted and blocked"
if ! command -v hydra >/dev/null 2>&1; then
  skip_case "$brute_case" "hydra is missing (./run-tests installs it)"
else
  begin "$brute_case"
  mark
  seq -f 'guess%03g' 500 >"$work/guesses"
  chmod 0644 "$work/guesses"
  chmod 0711 "$work"
  # failed_logins: the failed-login metric, read from an address of its own.
  failed_logins () {
    serve_request /metrics --digest -u "$me" --interface 127.0.0.30 | sed -n 's/^tarven_stream_failed_logins_total //p'
  }
  # attackers_audited: the failed logins audited from the attackers' addresses.
  attackers_audited () {
    grep -c 'remote="127\.0\.0\.\(31\|46\|34\)" port=0 event="Login failed"' "$run/audit.log"
  }
  # refused_or_blocked ADDRESS: the gate refused ADDRESS's logins, or the
  # firewall blocked it.
  refused_or_blocked () {
    audit_has "remote=\"$1\" port=0 event=\"Login failed\" details=\"Result:throttled\"" ||
      audit_has "remote=\"$1\" port=0 event=\"Address blocked\""
  }
  # settled: the last answers' records and counts are in.
  settled () {
    [ $(($(failed_logins) - failed_before)) = "$(attackers_audited)" ]
  }
  failed_before=$(failed_logins)
  for tasks in 1 16 64; do
    attacker_addr $((60010 + tasks)) 127.0.0.$((30 + tasks % 60))
    # hydra keeps its restore file in its working folder.
    mkdir "$work/hydra-$tasks"
    chown $((60010 + tasks)) "$work/hydra-$tasks"
    as_attacker $((60010 + tasks)) "$work/hydra-$tasks" timeout 30 hydra -I -l "$SERVE_USER" \
      -P "$work/guesses" -t $tasks -s "$STREAM_PORT" -S 127.0.0.1 https-get /basic/stream \
      >"$work/hydra-$tasks.out" 2>&1 &
    ATTACK_PIDS="$ATTACK_PIDS $!"
    eval "hydra_$tasks=$!"
  done
  # Each address's first block window: each hydra is stopped once the gate
  # or the firewall refuses its address (their blocks last only
  # $BAN_SECONDS s here), and the firewall's block follows.
  hydras_refused () {
    for tasks in 1 16 64; do
      eval "pid=\$hydra_$tasks"
      [ -z "$pid" ] || ! refused_or_blocked 127.0.0.$((30 + tasks % 60)) || { stop_attack "$pid"; eval "hydra_$tasks="; }
    done
    [ -z "$hydra_1$hydra_16$hydra_64" ]
  }
  wait_until 30 hydras_refused || fail "not refused within 30 s:$hydra_1 $hydra_16 $hydra_64"
  stop_attacks
  for tasks in 1 16 64; do
    wait_until 20 audit_has "remote=\"127.0.0.$((30 + tasks % 60))\" port=0 event=\"Address blocked\"" ||
      fail "$tasks tasks: not blocked within 20 s"
  done
  wait_until 5 settled || fail "the failed-login metric rose by $(($(failed_logins) - failed_before)), $(attackers_audited) audited"
  figures=
  total=0
  for tasks in 1 16 64; do
    addr=127.0.0.$((30 + tasks % 60))
    checked=$(audit_count "remote=\"$addr\" port=0 event=\"Login failed\" details=\"Result:refused\"")
    throttled=$(audit_count "remote=\"$addr\" port=0 event=\"Login failed\" details=\"Result:throttled\"")
    total=$((total + checked + throttled))
    [ "$checked" -le 5 ] || fail "$tasks tasks: $checked guesses checked"
    [ "$checked" -ge 1 ] || fail "$tasks tasks: no guess checked ($(tail -n 3 "$work/hydra-$tasks.out"))"
    # (hydra takes the gate's 429 for a login: it knows only 401.)
    grep -q "password: $SERVE_PASSWORD\$" "$work/hydra-$tasks.out" && fail "$tasks tasks: hydra found the password"
    grep -q "Ban $addr" "$work/fail2ban/fail2ban.log" || fail "$tasks tasks: $addr not blocked"
    audit_has "remote=\"$addr\" port=0 event=\"Address blocked\"" || fail "$tasks tasks: the block is not audited"
    blocker_lines=$(grep -c "failed login from $addr\$" "$run/failed-logins.log")
    [ "$blocker_lines" = $((checked + throttled)) ] ||
      fail "$tasks tasks: $((checked + throttled)) audited, $blocker_lines for the blocker"
    figures="$figures $tasks tasks: $checked checked, $throttled refused unchecked;"
  done
  [ "$(attackers_audited)" = "$total" ] || fail "$total audited by address, $(attackers_audited) in all"
  echo "# figure:$figures"
  expect_no_session
  done_case
fi
finish
