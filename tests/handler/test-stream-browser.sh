#!/bin/sh
# End to end: the viewer page in real browsers. Headless Chromium and
# Firefox ESR each log in as the demo user through their own protocol and
# load the page from lighttpd: its video plays the live stream (its time
# advances), shows the delay behind live, and a screenshot of it shows the
# test picture, checked by the colours of its bars; the page says why a
# stream was refused, that a stream ended and that a login was refused.
# The screenshots (the picture and the whole page) stay in
# TEST_OUTPUT_DIR/stream-browser (meson's build folder; else the current
# folder). TAP: skipped as a whole only when lighttpd or a system log of
# the test's own cannot be started.
# usage: test-stream-browser.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

for browser in chromium firefox-esr; do
  command -v $browser >/dev/null 2>&1 || { echo "$browser is missing: install it (./run-tests does)" >&2; exit 1; }
done
shots=${TEST_OUTPUT_DIR:-$PWD}/stream-browser
mkdir -p "$shots"
# A page a browser kept would skip the login and leave its stream waiting.
begin "the page, its script and style are kept by no browser"
for path in / /viewer.js /viewer.css; do
  serve_curl -s --digest -u "$SERVE_USER:$SERVE_PASSWORD" -D "$work/headers" -o /dev/null "$SERVE_URL$path"
  grep -qi '^Cache-Control: no-store' "$work/headers" || fail "$path: $(cat "$work/headers")"
done
done_case

# What the server says of the invalid option the page asks for.
serve_get "/stream?fps=fast&id=51" "$work/refused" >/dev/null
reason=$(sed -n 's/^{"error":"\(.*\)"}$/\1/p' "$work/refused")
# The recording the page plays back (Firefox once failed at its end with
# decode error 3, when the blocks were out of time order).
serve_get "/stream?duration=3&id=54" "$recordings/54.webm" 15 >/dev/null
# The cut visit kills the one handler then running, lighttpd's child.
export CUT_COMMAND="kill -KILL \$(ps -o pid= --ppid $SERVE_PID)"
# The refused login changes the password: each browser gets it back.
cp "$run/users" "$work/users"

# check_browser NAME: the page in that browser, which logs in through its
# own protocol: it plays (and shows the test picture), says why the server
# refused a stream, that a stream ended, and that a login was refused.
check_browser () {
  name=$1
  mkdir -p "$work/$name" "$shots/$name"
  begin "$name: the page plays the live stream"
  mark
  lines=$(timeout 150 "$source_root/tests/handler/browser-check.py" "$name" "$work/$name" "$shots/$name" \
    "$SERVE_URL" "$SERVE_USER" "$SERVE_PASSWORD" "$run/users" "$SERVE_CA" \
    "play:/?id=50&duration=30" "status:/?fps=fast&id=51" "status:/?duration=2&id=52" \
    "cut:/?duration=30&id=53" "status:/?mode=playback&id=54&duration=30" "relogin:") ||
    fail "the browser's visits stopped (its log: $(tail -n 5 "$work/$name/$name.log"))"
  cp "$work/users" "$run/users"
  # shellcheck disable=SC2046 # the line's fields, one word each
  set -- $(printf '%s\n' "$lines" | sed -n 1p)
  [ "${1:-}" = play ] && awk "BEGIN { exit !(${3:-0} > ${2:-0} + 1) }" ||
    fail "the video's time did not advance: $lines"
  since_mark
  expect_in "audit records" "$AUDIT" 'user="demo"' 'Id:50,Proto:HTTP,Media:AUDIO+VIDEO,UserAgent:Mozilla/'
  done_case

  begin "$name: the delay behind live is shown and small"
  [ "${5:-} ${6:-}" = "s behind" ] && awk "BEGIN { exit !(${4:-9} < 3) }" ||
    fail "the delay readout is '${4:-} ${5:-} ${6:-} ${7:-}'"
  done_case

  begin "$name: the screenshot shows the test picture"
  check_picture "$shots/$name/picture.png"
  done_case

  begin "$name: a refused stream shows the server's reason"
  expect_in "the page" "$(printf '%s\n' "$lines" | sed -n 2p)" "status the server refused the stream: $reason (400)"
  done_case

  begin "$name: the end of a stream shows ended"
  [ "$(printf '%s\n' "$lines" | sed -n 3p)" = "status ended" ] || fail "the page says: $lines"
  done_case

  begin "$name: a handler killed mid-stream shows the connection lost"
  [ "$(printf '%s\n' "$lines" | sed -n 4p)" = "status connection lost" ] || fail "the page says: $lines"
  done_case

  begin "$name: a recording played to its end shows ended"
  [ "$(printf '%s\n' "$lines" | sed -n 5p)" = "status ended" ] || fail "the page says: $lines"
  done_case

  begin "$name: a refused login shows login required"
  [ "$(printf '%s\n' "$lines" | sed -n 6p)" = "status login required" ] || fail "the page says: $lines"
  done_case
}

# pixel X Y: the screenshot's colour there, as "R G B".
pixel () {
  ffmpeg -nostdin -v error -i "$shot" -vf "crop=1:1:$1:$2" -f rawvideo -pix_fmt rgb24 - |
    od -An -tu1 | tr -s ' ' | sed 's/^ //'
}
# check_picture PNG: the upper two thirds of the test picture show seven
# bars, each a colour whose channels are full or empty (R G B, 1 for full).
check_picture () {
  if [ ! -s "$1" ]; then
    fail "no screenshot"
    return 0
  fi
  shot=$1
  width=$(media_probe "$shot" "" stream=width)
  height=$(media_probe "$shot" "" stream=height)
  bar=0
  for expected in "1 1 1" "1 1 0" "0 1 1" "0 1 0" "1 0 1" "1 0 0" "0 0 1"; do
    x=$(((2 * bar + 1) * width / 14)) y=$((height / 3))
    colour=$(pixel "$x" "$y")
    seen=$(echo "$colour" | awk '{ for (i = 1; i <= 3; i++) printf "%s%s", (i > 1 ? " " : ""),
      ($i > 150 ? 1 : $i < 80 ? 0 : "?") }')
    [ "$seen" = "$expected" ] || fail "bar $bar at $x,$y is $colour, expected channels $expected"
    bar=$((bar + 1))
  done
}

check_browser chromium
check_browser firefox
echo "screenshots of the page: $shots" >&2
finish
