#!/bin/sh
# End to end: requests that the stream handler behind lighttpd refuses
# before it streams: no credentials, invalid options, no such recording, a
# broken configuration, a capture that cannot start, a missing GStreamer
# element. Each gets its status
# and a message, and leaves no access line and no audit record. TAP:
# skipped as a whole only when lighttpd or a system log of the test's own
# cannot be started.
# usage: test-stream-handler.sh SOURCE_ROOT HANDLER [LIBRARY]
# (LIBRARY is not read; see tests/meson.build.)
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

# request NAME PATH [CURL_OPTION...]: STATUS and BODY hold the answer;
# CONSOLE, AUDIT and ACCESS what the logs gained meanwhile.
request () {
  begin "$1"
  path=$2
  shift 2
  mark
  if [ $# -eq 0 ]; then
    STATUS=$(serve_get "$path" "$work/body")
  else
    STATUS=$(serve_curl -s -g "$@" --max-time 10 -o "$work/body" -w '%{http_code}' "$SERVE_URL$path")
  fi
  BODY=$(cat "$work/body" 2>/dev/null)
  syslog_sync
  since_mark
}
# cgi NAME QUERY [VARIABLE=VALUE...]: runs the handler as lighttpd would,
# with these settings changed; STATUS holds its status line.
cgi () {
  begin "$1"
  query=$2
  shift 2
  mark
  cgi_env "$conf" "$run" "$query" "$@" "$handler" >"$work/out" 2>>"$run/handler.log"
  STATUS=$(head -n 1 "$work/out" | tr -d '\r' | cut -d' ' -f2)
  BODY=$(sed '1,/^\r$/d' "$work/out")
  syslog_sync
  since_mark
}
expect_status () {
  [ "$STATUS" = "$1" ] || fail "status $STATUS, expected $1 (body: $BODY)"
}
expect_body () {
  [ "$BODY" = "$1" ] || fail "body $BODY, expected $1"
}

request "no credentials" "/stream?id=1" -A anonymous
expect_status 401
expect_no_records
done_case
request "a wrong password" "/stream?id=1" --digest -u "$SERVE_USER:wrong"
expect_status 401
expect_no_records
done_case
request "the page without credentials" "/" -A anonymous
expect_status 401
done_case

# Each invalid option gets 400, a body naming it and saying what it takes
# (the limits are the shipped configuration's; the smallest picture is the
# muxer's), and a warning line.
while read -r option query expected; do
  request "invalid $option ($query)" "/stream?$query"
  expect_status 400
  expect_in "body" "$BODY" '{"error":"' "'$option': expected $expected"
  expect_in "console lines" "$CONSOLE" "<4>Rejected a request: " "'$option'"
  expect_no_records
  done_case
done <<'EOF_CASES'
resolution resolution=640 a size from 16x16 to 1920x1080, as 640x480
resolution resolution=0x480 a size from 16x16 to 1920x1080
resolution resolution=640x0 a size from 16x16 to 1920x1080
resolution resolution=15x480 a size from 16x16 to 1920x1080
resolution resolution=640x15 a size from 16x16 to 1920x1080
resolution resolution=1921x1080 a size from 16x16 to 1920x1080
resolution resolution=1920x1081 a size from 16x16 to 1920x1080
fps fps=fast a frame rate above 0 and at most 30, as 25 or 30000/1001
fps fps=0 a frame rate above 0 and at most 30
fps fps=-25 a frame rate above 0 and at most 30
fps fps=30/0 a frame rate above 0 and at most 30
fps fps=31 a frame rate above 0 and at most 30
fps fps=61/2 a frame rate above 0 and at most 30
duration duration=0 a whole number of seconds from 1 to 3600
duration duration=3601 a whole number of seconds from 1 to 3600
duration duration=-1 a whole number of seconds from 1 to 3600
duration duration=1.5 a whole number of seconds from 1 to 3600
audio audio=maybe yes or no
id id=-1 a whole number from 0 to 4294967295
id id=4294967296 a whole number from 0 to 4294967295
id id=../../etc/passwd a whole number from 0 to 4294967295
mode mode=Live live or playback
mode mode= live or playback
mode mode=../1 live or playback
EOF_CASES

request "a malformed escape" "/stream?mode=%zz"
expect_status 400
expect_no_records
done_case

request "no such recording" "/stream?mode=playback&id=99"
expect_status 404
expect_body '{"error":"No recording 99"}'
expect_no_records
done_case

request "request text is escaped in the body and the console" \
  "/stream?mode=a%22b%5Cc%3C3%3Ex%25s%25n"
expect_status 400
expect_body '{"error":"Invalid value '"'"'a\"b\\c<3>x%s%n'"'"' for option '"'"'mode'"'"': expected live or playback"}'
expect_in "console lines" "$CONSOLE" '<4>Rejected a request: Invalid value '"'"'a\"b\\c<3>x%s%n'"'"
done_case
# (Digest repeats the path in its header: lighttpd takes 8 KiB of headers.)
long=$(head -c 3000 /dev/zero | tr '\0' a)
request "a long value" "/stream?mode=$long"
expect_status 400
done_case

# A value is quoted up to 64 characters (not bytes), in the body and the
# console alike; lighttpd would refuse the longest, so the handler gets it
# directly.
a64=$(head -c 64 /dev/zero | tr '\0' a)
e64=$(printf '\303\251%.0s' $(seq 64))
while read -r what value quoted; do
  cgi "a quoted value: $what" "mode=$value"
  expect_status 400
  expect_body '{"error":"Invalid value '"'$quoted'"' for option '"'"'mode'"'"': expected live or playback"}'
  expect_in "console lines" "$CONSOLE" "<4>Rejected a request: Invalid value '$quoted' for option"
  done_case
done <<EOF_CASES
64-characters $a64 $a64
64-KiB $(head -c 65536 /dev/zero | tr '\0' a) $a64…
two-byte-characters $(printf '%%C3%%A9%.0s' $(seq 100)) $e64…
EOF_CASES

# HEAD answers a stream's headers, with no session behind them; other
# methods are refused. Neither leaves records.
request "HEAD" "/stream?id=1" --digest -u "$SERVE_USER:$SERVE_PASSWORD" -I -D "$work/headers"
expect_status 200
expect_in "headers" "$(cat "$work/headers")" "Content-Type: video/webm"
expect_no_records
[ -z "$(session_files)" ] || fail "session files: $(session_files)"
expect_count "console lines" "$CONSOLE" 0 "Session 1"
done_case
request "HEAD of a missing recording" "/stream?mode=playback&id=99" \
  --digest -u "$SERVE_USER:$SERVE_PASSWORD" -I
expect_status 404
done_case
for method in POST PUT DELETE; do
  request "method $method" "/stream?id=1" --digest -u "$SERVE_USER:$SERVE_PASSWORD" -X "$method" \
    -d '' -D "$work/headers"
  expect_status 405
  expect_in "headers" "$(cat "$work/headers")" "Allow: GET, HEAD"
  expect_body '{"error":"Method '"$method"' is not allowed"}'
  expect_no_records
  done_case
done

# lighttpd refuses control characters and bytes that are not UTF-8 in a
# query; the handler must not rely on that, so it gets them directly.
cgi "control characters in a value" 'mode=a%01%0A%3C3%3Ex'
expect_status 400
expect_body '{"error":"Invalid value '"'"'a\u0001\u000a<3>x'"'"' for option '"'"'mode'"'"': expected live or playback"}'
expect_in "console lines" "$CONSOLE" '<4>Rejected a request: Invalid value '"'"'a\001\n<3>x'"'"
printf '%s\n' "$CONSOLE" | grep -q '^<3>' && fail "request text forged a console line: $CONSOLE"
done_case
for query in 'mode=%FF' 'mode=%00&id=1'; do
  cgi "NUL or not UTF-8: $query" "$query"
  expect_status 400
  expect_no_records
  done_case
done

# The server's own faults: 500, a "<3>" line that says why, no records,
# and no source left running. A source whose capture cannot start (a
# camera that is not there, a capture it does not know) says why and ends
# at once, so the request does not wait for it.
grep -v '^\[video\]\|^width\|^height\|^fps' "$conf/static.conf" >"$work/no-video.conf"
sed 's/^codec=.*/codec=aac/' "$conf/audio.conf" >"$work/aac.conf"
sed 's/^volume=.*/volume=abc/' "$conf/audio.conf" >"$work/abc.conf"
sed 's/^volume=.*/volume=150/' "$conf/audio.conf" >"$work/loud.conf"
sed 's/^volume=.*/volume=-5/' "$conf/audio.conf" >"$work/negative.conf"
sed -e 's/^capture=.*/capture=devices/' -e "s|^video-device=.*|video-device=$work/no-camera|" \
  "$conf/static.conf" >"$work/no-camera.conf"
sed 's/^capture=.*/capture=webcam/' "$conf/static.conf" >"$work/webcam.conf"
mkdir "$work/no-plugins"
# shellcheck disable=SC1111 # GLib's messages quote with them
while read -r what query setting console; do
  cgi "$what" "$query" "$setting"
  expect_status 500
  expect_in "console lines" "$CONSOLE" "$console"
  expect_no_records
  for pid in $(source_pids); do
    kill -0 "$pid" 2>/dev/null && fail "a source still runs: $pid"
  done
  done_case
done <<EOF_CASES
missing-static-file id=1 STREAM_STATIC_CONF=$work/none.conf <3>Failed to open the configuration
no-video-defaults id=1 STREAM_STATIC_CONF=$work/no-video.conf <3>Failed to read the configuration: Key file does not have group “video”
unsupported-codec id=1 STREAM_AUDIO_CONF=$work/aac.conf <3>Cannot stream: Unsupported audio codec 'aac'
unreadable-volume id=1 STREAM_AUDIO_CONF=$work/abc.conf <3>Failed to read the configuration: Key file contains key “volume” in group “audio”
volume-above-range id=1 STREAM_AUDIO_CONF=$work/loud.conf <3>Failed to read the configuration: [audio] volume is 150: expected 0 to 100 (percent)
volume-below-range id=1 STREAM_AUDIO_CONF=$work/negative.conf <3>Failed to read the configuration: [audio] volume is -5: expected 0 to 100 (percent)
missing-camera id=1&audio=no STREAM_STATIC_CONF=$work/no-camera.conf Cannot identify device '$work/no-camera'
unknown-capture id=1 STREAM_STATIC_CONF=$work/webcam.conf <3>The source 640x480-25_1-opus cannot start: [source] capture is 'webcam': expected test or devices
EOF_CASES
cgi "a missing GStreamer element" "id=1" GST_PLUGIN_SYSTEM_PATH_1_0="$work/no-plugins" \
  GST_REGISTRY="$work/no-plugins.bin"
expect_status 500
# The live stream's muxer is its source's: the source names what it lacks.
expect_in "console lines" "$CONSOLE" \
  "<3>The source 640x480-25_1-opus cannot start: Missing GStreamer element 'webmmux'"
expect_no_records
done_case

# A recording that cannot be played is known before the stream's answer.
head -c 20000 /dev/urandom >"$recordings/22.webm"
request "a broken recording" "/stream?mode=playback&id=22"
expect_status 500
expect_body '{"error":"The recording cannot be played"}'
expect_in "console lines" "$CONSOLE" "<3>Cannot stream: The stream cannot start: matroskademux"
expect_no_records
done_case

# Over a limit of the device: 503 with Retry-After and no records; just
# below it, the stream. One session runs meanwhile, with its source; the
# limits are its own.
for limit in 1 2; do
  sed -e "s/^max-streams=.*/max-streams=$limit/" "$conf/static.conf" >"$work/streams-$limit.conf"
  sed -e "s/^max-sources=.*/max-sources=$limit/" "$conf/static.conf" >"$work/sources-$limit.conf"
done
cgi_env "$conf" "$run" "id=30&resolution=320x240&duration=20" "$handler" >/dev/null \
  2>>"$run/handler.log" &
running=$!
wait_until 10 sh -c "ls '$sessions'/session-* >/dev/null 2>&1" || echo "the running session did not start" >&2
while read -r what status query setting message; do
  cgi "$what" "$query&duration=1" "$setting"
  expect_status "$status"
  if [ "$status" = 503 ]; then
    grep -q "^Retry-After: [0-9]" "$work/out" || fail "no Retry-After: $(cat "$work/out")"
    expect_in "body" "$BODY" "{\"error\":\"$message"
    expect_in "console lines" "$CONSOLE" "<4>Rejected a request: $message"
    expect_no_records
  fi
  done_case
done <<EOF_CASES
over-max-streams 503 id=31&resolution=320x240 STREAM_STATIC_CONF=$work/streams-1.conf The device serves its most streams (1)
below-max-streams 200 id=33&resolution=320x240 STREAM_STATIC_CONF=$work/streams-2.conf -
over-max-sources 503 id=32&resolution=176x144 STREAM_STATIC_CONF=$work/sources-1.conf The device runs its most live sources (1)
below-max-sources 200 id=34&resolution=176x144 STREAM_STATIC_CONF=$work/sources-2.conf -
EOF_CASES
kill "$running" 2>/dev/null
wait "$running"

begin "no sanitizer reports"
if reports=$(grep -E 'Sanitizer|runtime error:' "$run/handler.log"); then
  fail "$reports"
fi
done_case
finish
