#!/bin/sh
# End to end: the example stream handler behind lighttpd. Checks status
# codes, bodies, the handler's console lines (its stderr, which lighttpd
# keeps in handler.log) and the audit records. Exit status 77 (skipped)
# only when lighttpd cannot be started.
# usage: test-stream-handler.sh SOURCE_ROOT HANDLER [LIBRARY]
# (LIBRARY is not read; see tests/meson.build.)
set -u
source_root=$1
handler=$2
. "$source_root/scripts/serve.sh"

work=$(mktemp -d)
trap 'serve_stop; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
# lighttpd and env -i start one program: give them the wrapped handler
# (qemu-arm running an ARM build, say) as a script.
if [ -n "${MESON_EXE_WRAPPER:-}" ]; then
  set -- $MESON_EXE_WRAPPER
  wrapper=$(command -v "$1")
  shift
  printf '#!/bin/sh\nexec %s %s "%s" "$@"\n' "$wrapper" "$*" "$handler" >"$work/handler"
  chmod +x "$work/handler"
  handler=$work/handler
fi
conf=$work/conf run=$work/run
mkdir -p "$conf" "$run"
cp "$source_root/examples/audio.conf" "$source_root/examples/static.conf" "$conf/"

if ! command -v curl >/dev/null 2>&1; then
  echo "curl is missing: install it (./run-tests does)"
  exit 1
fi
serve_start "$source_root/examples/lighttpd.conf" "$handler" "$conf" "$run"
case $? in
  0) ;;
  2) echo "SKIP: lighttpd cannot be started here"; exit 77 ;;
  *) echo "lighttpd refuses examples/lighttpd.conf"; exit 1 ;;
esac
: >>"$run/handler.log"
: >>"$run/audit.log"

failures=0
fail () {
  echo "not ok - $name: $*"
  failures=$((failures + 1))
}

# request NAME PATH: sends the request; STATUS and BODY hold the answer, and
# CONSOLE and AUDIT what the handler's log and the audit file gained meanwhile.
request () {
  name=$1
  console_size=$(wc -c <"$run/handler.log")
  audit_size=$(wc -c <"$run/audit.log")
  STATUS=$(serve_get "$2" "$work/body")
  BODY=$(cat "$work/body" 2>/dev/null)
  CONSOLE=$(tail -c +$((console_size + 1)) "$run/handler.log")
  AUDIT=$(tail -c +$((audit_size + 1)) "$run/audit.log")
}
expect_status () {
  [ "$STATUS" = "$1" ] || fail "status $STATUS, expected $1 (body: $BODY)"
}
expect_body () {
  [ "$BODY" = "$1" ] || fail "body $BODY, expected $1"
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
done_case () {
  [ "$failures" = "$before" ] && echo "ok - $name"
}
begin () { before=$failures; }

begin
request "good request" "/stream?resolution=640x480&fps=25/1&audio=no&mode=playback&id=7"
expect_status 200
expect_body '{"id":7,"resolution":{"width":640,"height":480},"fps":{"numerator":25,"denominator":1},"audio":false,"mode":"playback","codec":null}'
expect_lines_in_order "$CONSOLE" \
  "HTTP video/mp4 session created from 127.0.0.1:" \
  "<6>Session 7 started: 640x480 at 25/1 fps, audio off, mode playback" \
  "HTTP video/mp4 session terminated from 127.0.0.1:" \
  "<6>Session 7 ended"
expect_lines_in_order "$AUDIT" \
  "Started streaming" "Number of current active streams" \
  "Stopped streaming" "Number of current active streams"
expect_in "audit records" "$AUDIT" \
  "Id:7,Proto:HTTP,Media:VIDEO,UserAgent:stream-demo/1.0" "127.0.0.1"
done_case

begin
request "defaults from the configuration" "/stream"
expect_status 200
expect_body '{"id":0,"resolution":{"width":1280,"height":720},"fps":{"numerator":30,"denominator":1},"audio":true,"mode":"live","codec":"aac"}'
expect_in "audit records" "$AUDIT" "Id:0,Proto:HTTP,Media:AUDIO+VIDEO,UserAgent:stream-demo/1.0"
done_case

# Every request runs a new process, which reads the files afresh.
sed -i 's/^enabled=true/enabled=false/' "$conf/audio.conf"
begin
request "audio default follows the audio configuration" "/stream?fps=15"
expect_status 200
expect_body '{"id":0,"resolution":{"width":1280,"height":720},"fps":{"numerator":15,"denominator":1},"audio":false,"mode":"live","codec":null}'
request "audio option overrides the configuration" "/stream?audio=yes&unknown=1"
expect_status 200
expect_in "body" "$BODY" '"audio":true' '"codec":"aac"'
done_case

# Each invalid request gets 400, a body naming the option and a warning line,
# and starts no session.
while read -r option query; do
  begin
  request "invalid $option ($query)" "/stream?$query"
  expect_status 400
  expect_in "body" "$BODY" '{"error":"' "'$option'"
  expect_in "console lines" "$CONSOLE" "<4>Rejected a request: " "'$option'"
  [ -z "$AUDIT" ] || fail "audit records written: $AUDIT"
  case $CONSOLE in *"session created"*) fail "access line written: $CONSOLE" ;; esac
  done_case
done <<'EOF'
fps fps=fast
fps fps=30/0
resolution resolution=640
resolution resolution=0x480
audio audio=maybe
id id=-1
id id=4294967296
id id=../../etc/passwd
mode mode=Live
mode mode=
EOF

begin
request "request text is escaped in the body and the console" \
  "/stream?mode=a%22b%5Cc%3C3%3Ex%25s%25n"
expect_status 400
expect_body '{"error":"Invalid value '"'"'a\"b\\c<3>x%s%n'"'"' for option '"'"'mode'"'"': expected live or playback"}'
expect_in "console lines" "$CONSOLE" '<4>Rejected a request: Invalid value '"'"'a\"b\\c<3>x%s%n'"'"
long=$(head -c 4000 /dev/zero | tr '\0' a)
request "a long value" "/stream?mode=$long"
expect_status 400
done_case

# lighttpd refuses control characters and bytes that are not UTF-8 in a
# query; the handler must not rely on that, so it gets them directly.
# cgi QUERY: runs the handler as lighttpd would; BODY, CONSOLE and STATUS
# hold what it wrote.
cgi () {
  env -i LANG=C.UTF-8 STREAM_AUDIO_CONF="$conf/audio.conf" \
    STREAM_STATIC_CONF="$conf/static.conf" ZQ_AUDIT_LOG_FILE="$run/audit.log" \
    QUERY_STRING="$1" "$handler" >"$work/out" 2>"$work/err"
  STATUS=$(head -n 1 "$work/out" | tr -d '\r')
  BODY=$(sed '1,/^\r$/d' "$work/out")
  CONSOLE=$(cat "$work/err")
  cat "$work/err" >>"$work/direct.log"
}
begin
name="control characters, NUL and bytes that are not UTF-8, without lighttpd"
cgi 'mode=a%01%0A%3C3%3Ex'
[ "$STATUS" = "Status: 400 Bad Request" ] || fail "status line $STATUS"
expect_body '{"error":"Invalid value '"'"'a\u0001\u000a<3>x'"'"' for option '"'"'mode'"'"': expected live or playback"}'
expect_in "console lines" "$CONSOLE" '<4>Rejected a request: Invalid value '"'"'a\001\n<3>x'"'"
printf '%s\n' "$CONSOLE" | grep -q '^<3>' && fail "request text forged a console line: $CONSOLE"
for query in 'mode=%FF' 'mode=%00&id=1'; do
  cgi "$query"
  [ "$STATUS" = "Status: 400 Bad Request" ] || fail "status line $STATUS for $query"
done
done_case

mv "$conf/static.conf" "$conf/static.conf.away"
begin
request "missing configuration file" "/stream"
expect_status 500
expect_body '{"error":"The server'"'"'s configuration is unavailable"}'
expect_in "console lines" "$CONSOLE" "<3>Failed to open the configuration " "$conf/static.conf: "
[ -z "$AUDIT" ] || fail "audit records written: $AUDIT"
done_case

grep -v '^\[video\]\|^width\|^height\|^fps' "$conf/static.conf.away" >"$conf/static.conf"
begin
request "configuration without the video defaults" "/stream"
expect_status 500
expect_in "console lines" "$CONSOLE" "<3>Failed to read the configuration: Key file does not have group “video”"
done_case

begin
name="no sanitizer reports"
if grep -E 'Sanitizer|runtime error:' "$run/handler.log" "$work/direct.log"; then
  fail "see the lines above"
fi
done_case

[ "$failures" -eq 0 ] || { echo "$failures checks failed; lighttpd's log of the handler's stderr:"; cut -c 1-300 "$run/handler.log"; }
[ "$failures" -eq 0 ]
