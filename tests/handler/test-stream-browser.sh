#!/bin/sh
# End to end: the viewer page in real browsers. Headless Chromium and
# Firefox ESR each log in as the demo user through their own protocol and
# load the page from lighttpd: its video plays the live stream (its time
# advances; a screenshot shows the test picture, checked by the colours of
# its bars), its settings line shows the stream's own size and rate, its
# delay readout matches a raw client's measure, a quality from its menu
# plays; after a stopped source, a killed handler and a full device it
# says so and plays again by itself; it says why an option was refused,
# that a recording ended, and a wrong password (our 401 page, whose "try
# again" plays); its layout fits a phone and a desktop; a click on the
# recordings' timeline plays a recording from there. A screenshot of
# each state stays in TEST_OUTPUT_DIR/stream-browser/BROWSER (meson's
# build folder; else the current folder). TAP: skipped as a whole only
# when lighttpd or a system log of the test's own cannot be started.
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

begin "a refused login, digest or Basic, gets our page with a way to try again"
for login in "--digest|/" "--basic|/basic/stream"; do
  status=$(serve_curl -s "${login%%|*}" -u "$SERVE_USER:not-$SERVE_PASSWORD" -o "$work/refused.html" \
    -w '%{http_code}' "$SERVE_URL${login#*|}")
  [ "$status" = 401 ] || fail "$login: status $status"
  expect_in "$login: the answer" "$(cat "$work/refused.html")" "wrong user or password" 'id="retry" href="/"'
done
done_case

# What the server says of the invalid option the page asks for.
serve_get "/stream?fps=fast&id=51" "$work/refused" >/dev/null
reason=$(sed -n 's/^{"error":"Invalid value for \(.*\)"}$/\1/p' "$work/refused")
# The recording the page plays back, of another size than the page's
# default (Firefox once failed at its end with decode error 3, when the
# blocks were out of time order).
serve_get "/stream?duration=3&id=54&resolution=320x240" "$recordings/54.webm" 15 >/dev/null
# Recordings for the timeline: the source of 320x240 at 15 fps records
# segments of 4 s from here on.
printf '[recording]\nenabled=true\nprofile=320x240-15_1-opus\nsegment=4\nmax-bytes=100000000\nmax-age=86400\n' \
  >>"$conf/static.conf"
serve_get "/stream?duration=1&id=53&resolution=320x240&fps=15" "$work/recorded.webm" 15 >/dev/null
# The refused login changes the password: each browser gets it back.
cp "$run/users" "$work/users"

# What breaks the page's stream while it plays (the page's session is
# id=55), each a script that browser-check.py runs: its live sources
# killed; its handler killed; the device full (a session of its own holds
# the one place left for 6 s while the page's handler is killed, so that
# the page's next request gets 503 with Retry-After).
cat >"$work/kill-viewer" <<EOF_KILL
#!/bin/sh
# The handlers (lighttpd's children) of session \$1.
for pid in \$(ps -o pid= --ppid $SERVE_PID); do
  tr '\0' '\n' </proc/\$pid/environ 2>/dev/null |
    grep -Eq "^QUERY_STRING=(.*&)?id=\$1(&|\\\$)" && kill -KILL \$pid
done
exit 0
EOF_KILL
cat >"$work/fill-device" <<EOF_FILL
#!/bin/sh
static=$conf/static.conf
sed -i 's/^max-streams=.*/max-streams=2/' \$static
( curl --http1.1 --cacert '$SERVE_CA' -s --digest -u '$SERVE_USER:$SERVE_PASSWORD' \\
    -o /dev/null --max-time 30 '$SERVE_URL/stream?id=70&duration=6'
  sed -i 's/^max-streams=.*/max-streams=16/' \$static ) >/dev/null 2>&1 &
# Until the holder streams beside the page (at most 30 s).
for i in \$(seq 300); do
  [ \$(ls $sessions | grep -vc '^counters\$') -ge 2 ] && break
  sleep 0.1
done
sed -i 's/^max-streams=.*/max-streams=1/' \$static
exec $work/kill-viewer 55
EOF_FILL
chmod +x "$work/kill-viewer" "$work/fill-device"
export BREAK_STOPPED="kill -KILL \$(cat $sources/*.lock)"
export BREAK_LOST="$work/kill-viewer 55"
export BREAK_BUSY="$work/fill-device"

# field VISIT N: field N of the first line of that visit.
field () {
  printf '%s\n' "$lines" | awk -F'|' -v visit="$1" -v n="$2" '$1 == visit { print $n; exit }'
}

# check_browser NAME: the page in that browser, which logs in through its
# own protocol: each state the page can be in, in words, and that it
# plays again by itself after a stop, a lost connection and a full device.
check_browser () {
  name=$1
  mkdir -p "$work/$name" "$shots/$name"
  begin "$name: the page plays the live stream"
  mark
  lines=$(timeout 420 "$source_root/tests/handler/browser-check.py" "$name" "$work/$name" "$shots/$name" \
    "$SERVE_URL" "$SERVE_USER" "$SERVE_PASSWORD" "$run/users" "$SERVE_CA" \
    "play:/?id=50" "delay:/?id=55" "quality:320x240@15" "break:stopped" "break:lost" \
    "break:busy" "status:refused:/?fps=fast&id=51" "status:recording:/?recording=54" \
    "relogin:" "layout:phone:390x844x3:/?id=56" "layout:desktop:1280x800x1:/?id=57" \
    "seek:0.3,0.6:/?id=58" 2>"$work/$name/visits.err")
  visits=$?
  cp "$work/users" "$run/users"
  sed -i 's/^max-streams=.*/max-streams=16/' "$conf/static.conf"
  printf '%s\n' "$lines" | sed "s/^/# $name: /"
  [ $visits -eq 0 ] || fail "the browser's visits stopped: $(cat "$work/$name/visits.err")"
  awk "BEGIN { exit !($(field play 3 || echo 0) + 0 > $(field play 2) + 1) }" ||
    fail "the video's time did not advance: '$(field play 2)' to '$(field play 3)'"
  since_mark
  expect_in "audit records" "$AUDIT" 'user="demo"' 'Id:50,Proto:HTTP,Media:AUDIO+VIDEO,UserAgent:Mozilla/'
  done_case

  begin "$name: the settings line shows what streams, with the viewers and a snapshot"
  [ "$(field play 5)" = "640×480 · 25 fps · with sound · live" ] ||
    fail "the settings line is '$(field play 5)'"
  case $(field play 6) in *[1-9]" viewer"*) ;; *) fail "the viewer count is '$(field play 6)'" ;; esac
  [ "$(field play 7)" = 640x480 ] || fail "the snapshot saved is '$(field play 7)', not the 640x480 frame"
  done_case

  begin "$name: the screenshot shows the test picture"
  check_picture "$shots/$name/picture.png"
  done_case

  begin "$name: the delay readout matches a raw client's measure"
  readout=$(field delay 2) raw=$(field delay 3)
  case $(field play 4) in *" s behind live") ;; *) fail "the delay readout is '$(field play 4)'" ;; esac
  # Emulated, each handler's muxing lags by its own share of a starved
  # CPU: the two are shown, not compared.
  if [ -z "${MESON_EXE_WRAPPER:-}" ]; then
    awk "BEGIN { d = ${readout:-9} - ${raw:-0}; exit !(d <= 0.05 && d >= -0.05) }" ||
      fail "the page reads ${readout:-nothing} s behind live, the raw client ${raw:-nothing} s"
  fi
  done_case

  begin "$name: a quality from the menu plays at its own size and rate"
  case $(field quality 2) in "320×240 · 15 fps · "*) ;; *) fail "after the change: '$(field quality 2)'" ;; esac
  done_case

  for state in "stopped|the camera's stream stopped, trying again in " \
               "lost|connection lost, trying again in " \
               "busy|the device serves its most viewers, trying again in 10 s"; do
    visit=${state%%|*} words=${state#*|}
    begin "$name: $visit: the page says '$words…' and plays again by itself"
    case " / $(field "$visit" 2)" in *" / $words"*) ;; *) fail "it said '$(field "$visit" 2)'" ;; esac
    done_case
  done

  begin "$name: a refused option is said as not allowed"
  [ "$(field status 2)" = "this option is not allowed: $reason" ] || fail "the page says '$(field status 2)'"
  done_case

  begin "$name: a recording shows its own size, and its end"
  recording=$(printf '%s\n' "$lines" | grep '^status|' | sed -n 2p)
  [ "$recording" = "status|the recording ended|320×240 · 25 fps · with sound · recording 54" ] ||
    fail "the page says '$recording'"
  done_case

  begin "$name: a wrong password shows our page, whose try again plays"
  [ "$(field relogin 2)" = "wrong user or password" ] && [ "$(field relogin 3)" = playing ] ||
    fail "the page says '$(field relogin 2)', then '$(field relogin 3)'"
  done_case

  begin "$name: a click on the recordings' timeline plays the recording from there"
  case $(field seek 3) in *" · recording at "*) ;; *) fail "the settings line is '$(field seek 3)'" ;; esac
  # A figure, not a check: the time from a click to its first picture.
  echo "# $name: from a seek to its first picture: $(field seek 2) ms"
  done_case

  begin "$name: the layout holds on a phone and a desktop"
  for width in phone desktop; do
    layout=$(printf '%s\n' "$lines" | awk -F'|' -v n=$width '$1 == "layout" && $2 == n { print $3 }')
    [ "$layout" = ok ] || fail "$width: ${layout:-not checked}"
  done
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
