#!/bin/sh
# shellcheck disable=SC2034 # the table's login options are read through eval
# End to end: the login. HTTPS with the run's own certificate, a SHA-256
# digest login on the paths browsers use and Basic, over TLS only, at
# /basic/stream for players without it (VLC), plain HTTP only redirecting.
# A refused request leaves no access line and no audit record. TAP:
# skipped as a whole only when lighttpd or a system log of the test's own
# cannot be started.
# usage: test-stream-login.sh SOURCE_ROOT HANDLER [LIBRARY]
# (LIBRARY is not read; see tests/meson.build.)
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

basic="-u $SERVE_USER:$SERVE_PASSWORD"
digest="--digest -u $SERVE_USER:$SERVE_PASSWORD"

# Each row: what is tried, its URL (from the HTTPS or the plain HTTP
# root), curl's login options and the status it must get.
while IFS='|' read -r name url login status; do
  begin "$name"
  url=$(eval echo "\"$url\"") login=$(eval echo "$login")
  mark
  # shellcheck disable=SC2086 # curl's login options, one word each
  got=$(serve_curl -s -g -A "stream-test/1.0" $login --max-time 10 -D "$work/headers" \
    -o "$work/body" -w '%{http_code}' "$url" || true)
  [ "$got" = "$status" ] || fail "HTTP $got, expected $status"
  syslog_sync
  since_mark
  if [ "$status" = 200 ]; then
    [ "$(media_probe "$work/body" "" format=format_name)" = matroska,webm ] || fail "not WebM"
    expect_in "audit records" "$AUDIT" "user=\"$SERVE_USER\"" 'event="Started streaming"'
  else
    expect_no_records
  fi
  case $status in
    401) expect_in "challenge" "$(cat "$work/headers")" \
           "$(case $url in *basic*) echo 'WWW-Authenticate: Basic' ;; *) echo 'algorithm=SHA-256' ;; esac)"
         grep -qi '^WWW-Authenticate: .*MD5' "$work/headers" && fail "MD5 offered: $(cat "$work/headers")" ;;
    301) expect_in "redirect" "$(cat "$work/headers")" "Location: https://127.0.0.1:${SERVE_URL##*:}/"
         grep -qi '^WWW-Authenticate' "$work/headers" && fail "a login asked for over plain HTTP" ;;
  esac
  done_case
done <<'EOF_CASES'
digest over HTTPS|$SERVE_URL/stream?duration=1&resolution=320x240&id=1|$digest|200
Basic over HTTPS at /basic/stream|$SERVE_URL/basic/stream?duration=1&resolution=320x240&id=2|$basic|200
no login|$SERVE_URL/stream?id=3||401
Basic on the digest paths|$SERVE_URL/stream?id=4|$basic|401
Basic on the page|$SERVE_URL/|$basic|401
a wrong password, digest|$SERVE_URL/stream?id=5|--digest -u $SERVE_USER:wrong|401
a wrong password, Basic|$SERVE_URL/basic/stream?id=6|-u $SERVE_USER:wrong|401
a user nobody added, Basic|$SERVE_URL/basic/stream?id=7|-u nobody:$SERVE_PASSWORD|401
Basic over plain HTTP|$SERVE_HTTP_URL/basic/stream?duration=1&id=8|$basic|301
digest over plain HTTP|$SERVE_HTTP_URL/stream?duration=1&id=9|$digest|301
the page over plain HTTP|$SERVE_HTTP_URL/|$digest|301
EOF_CASES

begin "the certificate is the run's: a client that trusts another refuses it"
tls_make_cert "$work/other-key.pem" "$work/other-cert.pem" 127.0.0.1 2>/dev/null || fail "no certificate made"
# shellcheck disable=SC2086 # curl's login options, one word each
got=$(curl -s --cacert "$work/other-cert.pem" $digest -o /dev/null -w '%{http_code}' "$SERVE_URL/" || true)
[ "$got" = 000 ] || fail "HTTP $got through a certificate it does not trust"
done_case

# VLC answers a digest challenge with Basic: it plays /basic/stream, with
# the login in its URL, trusting the run's key alone. It refuses to run as
# root, so it runs as nobody then.
vlc_case="VLC plays a stream to its end over HTTPS with Basic"
if ! command -v cvlc >/dev/null 2>&1; then
  skip_case "$vlc_case" "cvlc is missing: install vlc (./run-tests does)"
else
  begin "$vlc_case"
  vlc_home=$work/vlc
  mkdir -p "$vlc_home"
  vlc_trust "$vlc_home" "$SERVE_CA" 127.0.0.1
  as_user=
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$vlc_home"
    # nobody passes through the work folder to its own, and sees no name.
    chmod 0711 "$work"
    as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  fi
  mark
  url=$(echo "$SERVE_URL" | sed "s|//|//$SERVE_USER:$SERVE_PASSWORD@|")
  # shellcheck disable=SC2086 # the command that drops root, or nothing
  timeout 60 $as_user env HOME="$vlc_home" cvlc -I dummy --play-and-exit \
    --sout "#std{access=file,mux=mkv,dst=$vlc_home/played.mkv}" \
    "$url/basic/stream?duration=2&resolution=320x240&fps=10&id=10" >"$vlc_home/vlc.log" 2>&1 ||
    fail "VLC stopped with status $? ($(tail -n 3 "$vlc_home/vlc.log"))"
  played=$(media_probe "$vlc_home/played.mkv" "" format=duration)
  awk "BEGIN { exit !(${played:-0} >= 1.5) }" ||
    fail "VLC kept ${played:-nothing} s of a 2 s stream ($(grep -i error "$vlc_home/vlc.log" | tail -n 3))"
  syslog_sync
  since_mark
  expect_in "audit records" "$AUDIT" "user=\"$SERVE_USER\"" 'event="Started streaming" details="Id:10,'
  done_case
fi
finish
