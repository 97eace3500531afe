#!/bin/sh
# End to end: the source of the recorded profile writes its stream as
# segments, which the handler lists, plays back from a position and
# lighttpd serves as files with Range; the limits remove the oldest
# first; a source killed mid-segment leaves nothing broken listed; a full
# file system stops the recording, never the live stream. TAP: skipped as
# a whole only when lighttpd or a system log of the test's own cannot be
# started.
# usage: test-stream-recording.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

for tool in mkvinfo mpv python3; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is missing: install it (./run-tests does)" >&2; exit 1; }
done

profile=320x240-15_1-opus
live="/stream?resolution=320x240&fps=15&duration=1"
# Segments of 4 s: two key frame intervals.
segment=4

# record MAX_BYTES MAX_AGE: the static file's [recording], for the
# sources started afterwards.
record () {
  sed -i '/^\[recording\]/,$d' "$conf/static.conf"
  printf '[recording]\nenabled=true\nprofile=%s\nsegment=%s\nmax-bytes=%s\nmax-age=%s\n' \
    "$profile" "$segment" "$1" "$2" >>"$conf/static.conf"
}
# start_recording: a new source of the profile, started by a short live
# session; it records on without viewers.
start_recording () {
  sources_fresh
  [ "$(serve_get "$live" "$work/start.webm" 15)" = 200 ] || fail "the live session was refused"
}
# segments: the complete segments' start times, oldest first.
segments () {
  ls "$recordings" | sed -n 's/^\([0-9]\{10,\}\)\.webm$/\1/p' | sort -n
}
has_segments () { [ "$(segments | wc -l)" -ge "$1" ]; }
# listed: the handler's list as "id start duration size profile" lines.
listed () {
  serve_get /recordings "$work/list.json" >/dev/null
  python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["recordings"]:
    print(r["id"], r["start"], r["duration"], r["size"], r["profile"])' "$work/list.json"
}
# check_segment FILE [SECONDS]: complete: Cues and a duration, the length
# ffprobe reads near SECONDS, and a key frame first.
check_segment () {
  info=$(mkvinfo -a "$1")
  expect_in "mkvinfo $1" "$info" "|+ Cues"
  expect_in "mkvinfo $1" "$info" "| + Duration:"
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1")
  awk -v l="$length" -v s="${2:-$length}" 'BEGIN { exit !(l > 0 && l > s - 0.2 && l < s + 0.2) }' ||
    fail "$1 lasts $length s, not about ${2:-more than 0}"
  starts_with_key "$1"
}
starts_with_key () {
  key=$(ffprobe -v error -select_streams v -read_intervals '%+#1' -show_entries frame=key_frame \
    -of csv=p=0 "$1" | head -n 1)
  [ "$key" = 1 ] || fail "$1 does not start with a key frame"
}
# check_played FILE SECONDS: a stream played back, which has no Cues: a
# key frame first, and its last picture near SECONDS.
check_played () {
  starts_with_key "$1"
  last=$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$1" |
    sort -n | tail -n 1)
  awk -v l="$last" -v s="$2" 'BEGIN { exit !(l > s - 0.4 && l < s + 0.2) }' ||
    fail "$1 ends at $last s, not about $2"
}
metric () {
  serve_curl -s --digest -u "$SERVE_USER:$SERVE_PASSWORD" "$SERVE_URL/metrics" |
    sed -n "s/^tarven_stream_$1 //p"
}

begin "the recorded profile's source writes complete segments, named by their start"
record 100000000 86400
mark
before=$(date +%s)
start_recording
wait_until 30 has_segments 3 || fail "segments after 30 s: $(ls "$recordings")"
since_mark
expect_in "the console" "$CONSOLE" "Recording of $profile started in $recordings"
for start in $(segments | head -n 2); do
  check_segment "$recordings/$start.webm" $segment
  [ "$start" -ge "$before" ] && [ "$start" -le "$(date +%s)" ] ||
    fail "segment $start is not named by a time of this run (from $before)"
done
first=$(segments | head -n 1) second=$(segments | sed -n 2p)
[ $((second - first)) -ge $((segment - 1)) ] && [ $((second - first)) -le $((segment + 1)) ] ||
  fail "segments $first and $second do not follow each other"
[ "$(metric recorded_segments_total)" -ge 2 ] || fail "segments counted: $(metric recorded_segments_total)"
done_case

begin "the list gives each complete segment's start, duration, size and profile"
expected=$(for start in $(segments); do
  echo "$start $start $(stat -c %s "$recordings/$start.webm") $profile"; done)
got=$(listed | awk '{ print $1, $2, $4, $5 }')
for line in $(printf '%s\n' "$expected" | head -n 2 | tr ' ' '/'); do
  expect_in "the list" "$got" "$(echo "$line" | tr '/' ' ')"
done
durations=$(listed | awk -v s=$segment '$3 < s - 0.2 || $3 > s + 0.2 { print }' | grep -v "^$(segments | tail -n 1) " || true)
[ -z "$durations" ] || fail "durations in the list: $durations"
case $(cat "$work/list.json") in *part*) fail "the list names a segment being written" ;; esac
done_case

begin "playback starts at a position: start=SECONDS and a wall-clock time, from the key frame before"
# Key frames lie 2 s apart from about 0 (the audio may start a little
# before the first picture): 3 s in plays from the one near 2 s.
status=$(serve_get "/stream?mode=playback&id=$first&start=3" "$work/from3.webm" 15)
[ "$status" = 200 ] || fail "status $status"
check_played "$work/from3.webm" $((segment - 2))
# A second into the second segment (names may lie a second off the 4 s).
mark
status=$(serve_get "/stream?mode=playback&time=$((second + 1))" "$work/time.webm" 15)
[ "$status" = 200 ] || fail "status $status for a time"
check_played "$work/time.webm" $segment
since_mark
expect_in "the console" "$CONSOLE" "Session $second started: 320x240 at 15/1 fps, audio on, mode playback, recording of 4.0 s, from 1 s"
for time in 1000 $(($(date +%s) + 60)); do
  status=$(serve_get "/stream?mode=playback&time=$time" "$work/none.webm" 15)
  [ "$status" = 404 ] || fail "a time no recording holds ($time): status $status"
done
done_case

begin "a segment downloads with Range (206), and mpv --start plays from there"
file=$recordings/$first.webm
serve_curl -s --digest -u "$SERVE_USER:$SERVE_PASSWORD" -r 1000-1999 -D "$work/range.headers" \
  -o "$work/range.bytes" "$SERVE_URL/recordings/$first.webm"
expect_in "the headers" "$(cat "$work/range.headers")" "206 Partial Content"
dd if="$file" bs=1000 skip=1 count=1 2>/dev/null | cmp -s - "$work/range.bytes" ||
  fail "the range's bytes differ from the file's"
status=$(serve_get "/recordings/$(segments | tail -n 1).webm.part" "$work/part" 5)
[ "$status" = 403 ] || [ "$status" = 404 ] || fail "a name that is not a segment's: $status"
status=$(serve_request "/recordings/$first.webm" -o /dev/null -w '%{http_code}')
[ "$status" = 401 ] || fail "without a login: $status"
position=$(timeout 30 mpv --no-config --vo=null --ao=null --start=2 --frames=1 --tls-verify=yes \
  --tls-ca-file="$SERVE_CA" --term-playing-msg='position=${=time-pos}' \
  "https://$SERVE_USER:$SERVE_PASSWORD@127.0.0.1:${SERVE_URL##*:}/basic/recordings/$first.webm" 2>&1)
case $position in *"Cannot seek"*) fail "mpv: $position" ;; esac
printf '%s\n' "$position" | grep -Eq '^position=(1\.9|2\.0)' || fail "mpv did not start at 2 s: $position"
done_case

begin "the limits remove the oldest segments first: over the age, over the bytes"
sources_fresh
# Old segments, copies of a real one: one past the age limit, and more
# than the byte limit holds.
cp "$file" "$work/segment.webm"
size=$(stat -c %s "$file")
rm -f "$recordings"/*.webm
now=$(date +%s)
for age in 7200 600 500 400 300 200; do cp "$work/segment.webm" "$recordings/$((now - age)).webm"; done
seeded=$(segments | tail -n 5)
# A file stored for playback by hand is not a segment: never removed.
cp "$work/segment.webm" "$recordings/7.webm"
limit=$(($(du -cb "$recordings"/*.webm | tail -n 1 | cut -f1) + size))
record "$limit" 3600
removed=$(metric recordings_removed_total)
mark
start_recording
over=
kept_in_order () {
  total=$(($(du -cb "$recordings"/* | tail -n 1 | cut -f1) - $(stat -c %s "$recordings/7.webm")))
  [ "$total" -le "$limit" ] || over="$over $total"
  listing=$(segments)
  left=$(printf '%s\n' "$listing" | grep -Fx "$seeded" | tr '\n' ' ')
  expected=$(printf '%s\n' "$seeded" | tail -n "$(printf '%s\n' "$listing" | grep -Fxc "$seeded")" |
    tr '\n' ' ')
  [ "$left" = "$expected" ] || over="$over order:$left"
  [ "$(printf '%s\n' "$listing" | grep -Fxvc "$seeded")" -ge 4 ]
}
wait_until 40 kept_in_order || fail "new segments: $(segments | grep -Fxvc "$seeded")"
[ -z "$over" ] || fail "past the limit of $limit bytes or out of order:$over"
since_mark
expect_in "the console" "$CONSOLE" "$((now - 7200)) removed: over the age limit"
expect_in "the console" "$CONSOLE" "$((now - 600)) removed: over the byte limit"
[ "$(metric recordings_removed_total)" -gt "$removed" ] || fail "removals not counted"
[ -f "$recordings/7.webm" ] || fail "a stored recording was removed"
done_case

begin "a source killed mid-segment: the next start repairs or drops it, nothing broken listed"
record 100000000 86400
start_recording
wait_until 20 sh -c "ls '$recordings' | grep -q '\.part\$'" || fail "no segment being written"
sleep 2
killed=$(ls "$recordings" | sed -n 's/\.webm\.part$//p')
for pid in $(source_pids); do kill -KILL "$pid"; done
wait_until 5 sh -c "! kill -0 $(source_pids | head -n 1) 2>/dev/null" || true
[ -f "$recordings/$killed.webm.part" ] || fail "no unfinished segment left"
listed | grep -q "^$killed " && fail "an unfinished segment is listed"
mark
start_recording
since_mark
case $CONSOLE in
  *"Recording $killed was unfinished: repaired"*) check_segment "$recordings/$killed.webm" ;;
  *"Recording $killed was unfinished: removed"*) [ ! -f "$recordings/$killed.webm" ] || fail "kept" ;;
  *) fail "the unfinished segment $killed was neither repaired nor dropped: $CONSOLE" ;;
esac
[ ! -f "$recordings/$killed.webm.part" ] || fail "the unfinished segment is still there"
for start in $(listed | awk '{ print $1 }'); do
  mkvinfo -a "$recordings/$start.webm" | grep -q "|+ Cues" || fail "listed without Cues: $start"
done
done_case

begin "a full file system stops the recording, with a console line; the live stream goes on"
sources_fresh
if mount -t tmpfs -o size=256k tarven-recording-full "$recordings" 2>/dev/null; then
  failures=$(metric recording_failures_total)
  mark
  start_recording
  status=$(serve_get "/stream?resolution=320x240&fps=15&duration=10" "$work/full.webm" 30)
  [ "$status" = 200 ] || fail "the live session: $status"
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/full.webm")
  awk -v l="$length" 'BEGIN { exit !(l > 9) }' || fail "the live stream lasted $length s"
  since_mark
  expect_in "the console" "$CONSOLE" "The recording of $profile stopped"
  [ "$(metric recording_failures_total)" -gt "$failures" ] || fail "the failure is not counted"
  sources_fresh
  umount "$recordings"
  done_case
else
  skip_case "$tap_name" "no tmpfs can be mounted here (not root)"
fi

# boot_source: the source as the device's service manager starts it, as
# the server's user, its console lines in boot.log; boot is its PID.
boot_source () {
  # shellcheck disable=SC2086 # setpriv's command line, or nothing
  STREAM_STATIC_CONF="$conf/static.conf" STREAM_AUDIO_CONF="$conf/audio.conf" \
    GST_PLUGIN_SYSTEM_PATH_1_0="$STREAM_PLUGIN_DIR" GST_REGISTRY="$work/boot-registry.bin" \
    $serve_as "$(sed -n 's/^program=//p' "$conf/static.conf")" --recording \
    </dev/null >/dev/null 2>"$work/boot.log" &
  boot=$!
}

begin "started with the device, the recorded profile's source records with no viewer"
sources_fresh
record 100000000 86400
last=$(segments | tail -n 1)
boot_source
# new_segment: a segment newer than LAST is complete.
new_segment () { [ "$(segments | tail -n 1)" != "${last:-none}" ]; }
wait_until 30 new_segment || fail "no new segment without a viewer: $(cat "$work/boot.log")"
[ -f "$sources/$profile.lock" ] || fail "no source of $profile: $(ls "$sources")"
kill "$boot"
wait "$boot" || fail "the source ended with status $?"
sed -i 's/^enabled=true/enabled=false/' "$conf/static.conf"
boot_source
wait "$boot" || fail "with the recording off, the source ended with status $?"
expect_in "its console" "$(cat "$work/boot.log")" "Nothing to record: [recording] enabled is false"
done_case

finish
