#!/bin/sh
# End to end: the demo page in a real browser. Headless Chromium loads the
# page from lighttpd as the demo user; its video element plays the live
# stream (its time advances) and a screenshot of it shows the test picture,
# checked by the colours of its bars. TAP: skipped as a whole only when
# lighttpd or a system log of the test's own cannot be started.
# usage: test-stream-browser.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

command -v chromium >/dev/null 2>&1 || { echo "chromium is missing: install it (./run-tests does)" >&2; exit 1; }
# A fresh profile that calls nowhere; the sandbox cannot run as root.
flags="--disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --disable-dev-shm-usage
  --autoplay-policy=no-user-gesture-required --window-size=800,700"
[ "$(id -u)" -eq 0 ] && flags="$flags --no-sandbox"
mkdir "$work/profile"

# Chromium answers the digest challenge with the credentials of the URL.
begin "the page plays the live stream"
page="http://$SERVE_USER:$SERVE_PASSWORD@${SERVE_URL#http://}/?id=50&duration=30"
mark
times=$(timeout 60 python3 "$source_root/tests/handler/browser-check.py" chromium "$work/profile" "$page" \
  "$work/shot.png" $flags) || fail "the page did not play (Chromium's log: $(tail -n 5 "$work/profile/chromium.log"))"
set -- $times
[ "${1:-}" = currentTime ] && awk "BEGIN { exit !($3 > $2 + 1) }" ||
  fail "the video's time did not advance: $times"
since_mark
expect_in "audit records" "$AUDIT" 'user="demo"' 'Id:50,Proto:HTTP,Media:AUDIO+VIDEO,UserAgent:Mozilla/'
done_case

# pixel X Y: the screenshot's colour there, as "R G B".
pixel () {
  ffmpeg -nostdin -v error -i "$work/shot.png" -vf "crop=1:1:$1:$2" -f rawvideo -pix_fmt rgb24 - |
    od -An -tu1 | tr -s ' ' | sed 's/^ //'
}
# The upper two thirds of the test picture: seven bars, each a colour whose
# channels are full or empty (R G B, 1 for full).
begin "the screenshot shows the test picture"
if [ -s "$work/shot.png" ]; then
  width=$(media_probe "$work/shot.png" "" stream=width)
  height=$(media_probe "$work/shot.png" "" stream=height)
  bar=0
  for expected in "1 1 1" "1 1 0" "0 1 1" "0 1 0" "1 0 1" "1 0 0" "0 0 1"; do
    x=$(((2 * bar + 1) * width / 14)) y=$((height / 3))
    colour=$(pixel "$x" "$y")
    seen=$(echo "$colour" | awk '{ for (i = 1; i <= 3; i++) printf "%s%s", (i > 1 ? " " : ""),
      ($i > 150 ? 1 : $i < 80 ? 0 : "?") }')
    [ "$seen" = "$expected" ] || fail "bar $bar at $x,$y is $colour, expected channels $expected"
    bar=$((bar + 1))
  done
else
  fail "no screenshot"
fi
done_case
finish
