#!/bin/sh
# shellcheck disable=SC2034,SC2154 # PORT_OF_NAME, job_NAME and the like are named through eval
# End to end: sessions of the stream handler behind lighttpd. The received
# stream (checked with ffprobe and ffmpeg) follows the options and the audio
# configuration edited while it plays; however a session ends, it leaves
# exactly one created and one terminated access line in the system log and
# one Started and one Stopped audit record, in that order, with the same
# user and port; the active-stream count covers all handler processes.
# TAP: skipped as a whole only when lighttpd or a system log of the
# test's own cannot be started.
# usage: test-stream-session.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

# note_logs NAME: SYSLOG_AT_NAME and AUDIT_AT_NAME hold the sizes of the
# system log and the audit file before NAME's request. Clients reuse their
# ports within a run, so a session's records are looked for only after that.
note_logs () {
  eval "SYSLOG_AT_$1=$(wc -c <"$SYSLOG_AUTH_LOG") AUDIT_AT_$1=$(wc -c <"$run/audit.log")"
}
# fetch NAME QUERY [SECONDS]: streams /stream?QUERY into NAME.webm for at
# most SECONDS (default 15); PORT_OF_NAME holds the client's port.
fetch () {
  note_logs "$1"
  serve_get_port=$(serve_curl -s -g -A "stream-test/1.0" --digest -u "$SERVE_USER:$SERVE_PASSWORD" \
    --max-time "${3:-15}" -o "$work/$1.webm" -w '%{local_port}' "$SERVE_URL/stream?$2" || true)
  eval "PORT_OF_$1=\$serve_get_port"
}
# probe NAME STREAMS ENTRY: one ffprobe value of NAME.webm (e.g. v stream=width).
probe () { media_probe "$work/$1.webm" "$2" "$3"; }
# level NAME START SECONDS: the mean audio level in dB of that stretch.
level () { audio_level "$work/$1.webm" "$2" "$3"; }
# expect_near WHAT VALUE EXPECTED TOLERANCE (numbers, as awk reads them)
expect_near () {
  awk -v v="$2" -v e="$3" -v t="$4" 'BEGIN { d = v - e; exit !(v != "" && d <= t && -d <= t) }' ||
    fail "$1 is '$2', expected $3 within $4"
}
# expect_frames NAME SECONDS FPS: the video holds about SECONDS * FPS frames.
expect_frames () {
  frames=$(media_probe "$work/$1.webm" v stream=nb_read_frames -count_frames)
  expect_near "frames of $1" "$frames" "$(($2 * $3))" "$3"
}
# expect_records NAME ID: the session of NAME's request left its two access
# lines and two audit records, in order, for the demo user and session ID.
expect_records () {
  eval "port=\$PORT_OF_$1 syslog_at=\$SYSLOG_AT_$1 audit_at=\$AUDIT_AT_$1"
  syslog_wait_for 2 "127.0.0.1:$port" "$syslog_at"
  syslog_sync
  lines=$(tail -c +$((syslog_at + 1)) "$SYSLOG_AUTH_LOG" | grep -F " from 127.0.0.1:$port")
  expect_count "the system log" "$lines" 2 "session"
  expect_lines_in_order "$lines" "HTTP video/webm session created from 127.0.0.1:$port" \
    "HTTP video/webm session terminated from 127.0.0.1:$port"
  records=$(tail -c +$((audit_at + 1)) "$run/audit.log" | grep -F " port=$port ")
  expect_count "the audit records" "$records" 2 "user=\"demo\" remote=\"127.0.0.1\" port=$port "
  expect_lines_in_order "$records" \
    "event=\"Started streaming\" details=\"Id:$2,Proto:HTTP," \
    "event=\"Stopped streaming\" details=\"Id:$2,Proto:HTTP,"
}
# session_running: true while a handler's session file exists.
session_running () { ls "$sessions"/session-* >/dev/null 2>&1; }
# handler_pid: the PID of the one handler that runs a session, from its
# session file, after waiting (up to 5 s) for it to start.
handler_pid () {
  wait_until 5 session_running &&
    for file in "$sessions"/session-*; do basename "$file" | cut -d- -f2; return; done
}

# The stream follows its options; each of these sessions ends by its
# duration. Each asks for a profile of its own, so each starts a source;
# only a source with audio prints the settings it applies.
while read -r query width height fps audio; do
  # The emulated device encodes 1280x720 far slower than real time, and
  # sends it through TLS too: there that case asks for 640x360.
  if [ -n "${TARVEN_DEVICE:-}" ] && [ "$width" = 1280 ]; then
    query=$(echo "$query" | sed 's/1280x720/640x360/') width=640 height=360
  fi
  begin "stream properties: $query"
  id=$(echo "$query" | sed -n 's/.*id=\([0-9]*\).*/\1/p')
  profile=${width}x$height-$(echo "$fps" | tr / _)-${audio:-none}
  mark
  fetch props "$query&duration=2"
  since_mark
  expect_in "console lines" "$CONSOLE" "<6>Source $profile started"
  if [ -n "$audio" ]; then
    expect_in "console lines" "$CONSOLE" "<6>Source $profile: audio on, volume 80"
  else
    expect_count "console lines" "$CONSOLE" 0 "Source $profile: audio"
  fi
  [ "$(probe props v stream=codec_name)" = vp8 ] || fail "video is not VP8"
  [ "$(probe props v stream=width)" = "$width" ] || fail "width $(probe props v stream=width)"
  [ "$(probe props v stream=height)" = "$height" ] || fail "height $(probe props v stream=height)"
  [ "$(probe props v stream=avg_frame_rate)" = "$fps" ] || fail "frame rate $(probe props v stream=avg_frame_rate)"
  [ "$(probe props a stream=codec_name)" = "$audio" ] || fail "audio '$(probe props a stream=codec_name)', expected '$audio'"
  expect_records props "$id"
  done_case
done <<'EOF_CASES'
id=1 640 480 25/1 opus
id=2&resolution=320x240&fps=15&audio=no 320 240 15/1
id=3&resolution=1280x720&fps=30/1&audio=yes 1280 720 30/1 opus
id=4&resolution=176x144&fps=25/2 176 144 25/2 opus
id=6&resolution=176x144&fps=50/2 176 144 25/1 opus
EOF_CASES

# Two viewers of one profile: the second joins the running source and
# starts at a key frame; each container is of the size and rate asked for,
# and the second's video frames are the first's same frames, in order.
# The first outlasts the second, so it has every frame the second has,
# also where a handler takes seconds to start (the emulated device).
begin "two viewers of one source get the same frames"
sources_fresh
mark
note_logs one
{ fetch one "id=7&resolution=320x240&fps=15&duration=12" 20; echo "$PORT_OF_one" >"$work/one.port"; } &
first_fetch=$!
wait_until 10 session_running || fail "the first viewer's session did not start"
sleep 2
fetch two "id=8&resolution=320x240&fps=15&duration=2"
wait "$first_fetch"
PORT_OF_one=$(cat "$work/one.port")
since_mark
expect_count "sources started" "$CONSOLE" 1 "<6>Source 320x240-15_1-opus started"
for name in one two; do
  [ "$(probe $name v stream=width,height,avg_frame_rate | tr '\n' ' ')" = "320 240 15/1 " ] ||
    fail "$name's video: $(probe $name v stream=width,height,avg_frame_rate | tr '\n' ' ')"
  ffprobe -v error -select_streams v -show_entries packet=flags,data_hash -show_data_hash MD5 \
    -of csv=p=0 "$work/$name.webm" >"$work/$name.frames"
done
case $(head -n 1 "$work/two.frames") in K*) ;; *) fail "the joiner's video began with $(head -n 1 "$work/two.frames")" ;; esac
# The joiner's last frame may be cut by its end: the others must match.
cut -d, -f2 "$work/two.frames" | sed '$d' >"$work/two.hashes"
cut -d, -f2 "$work/one.frames" >"$work/one.hashes"
at=$(grep -nxF "$(head -n 1 "$work/two.hashes")" "$work/one.hashes" | head -n 1 | cut -d: -f1)
[ -n "$at" ] && [ "$(wc -l <"$work/two.hashes")" -gt 10 ] &&
  tail -n +"$at" "$work/one.hashes" | head -n "$(wc -l <"$work/two.hashes")" | cmp -s - "$work/two.hashes" ||
  fail "the joiner's $(wc -l <"$work/two.hashes") frames are not the first viewer's from frame ${at:-none}"
expect_records one 7
expect_records two 8
done_case

# The shipped audio file, which the cases below put back.
cp "$conf/audio.conf" "$work/audio.conf.shipped"
# The reference level: volume 80 of the configuration as shipped.
if [ -n "${TARVEN_DEVICE:-}" ]; then
  skip_case "a live volume change, then a malformed and a deleted audio file" "the emulated device is too slow for its timing; the device test checks a live volume change itself"
else
  begin "a live volume change, then a malformed and a deleted audio file"
  sources_fresh
  # The edits are timed from the session's start, not the request's, which
  # a slow machine (the emulated device) may take a while to answer; the
  # session outlasts the last of them by a few seconds there too.
  fetch_reload () {
    handler_pid >/dev/null
    sleep 2
    sed 's/^volume=.*/volume=20/' "$conf/audio.conf" >"$conf/audio.conf.new"
    mv "$conf/audio.conf.new" "$conf/audio.conf"
    sleep 2
    printf '[audio\nvolume=100\n' >"$conf/audio.conf"
    sleep 1.5
    rm "$conf/audio.conf"
  }
  fetch_reload &
  editor=$!
  fetch reload "id=10&resolution=320x240&duration=9"
  wait "$editor"
  cp "$work/audio.conf.shipped" "$conf/audio.conf"
  first=$(level reload 0.5 1) after=$(level reload 3 1)
  malformed=$(level reload 4.5 1) deleted=$(level reload 8 0.8)
  expect_near "level change from volume 80 to 20 (dB)" "$(awk "BEGIN { print $after - $first }")" -12.04 1.5
  expect_near "level after the malformed file (dB)" "$malformed" "$after" 1
  expect_near "level after the deletion (dB)" "$deleted" "$after" 1
  expect_frames reload 9 25
  expect_records reload 10
  expect_count "console lines" "$(cat "$run/handler.log")" 2 "<3>Failed to read '$conf/audio.conf': "
  done_case
fi

# A volume out of range is refused as a malformed file is: the settings
# in force stay, and the source that follows the file says why.
begin "volumes out of range are refused on reload"
sources_fresh
mark
refuse_volumes () {
  handler_pid >/dev/null
  sleep 1
  for volume in 150 -5; do
    sed "s/^volume=.*/volume=$volume/" "$work/audio.conf.shipped" >"$conf/audio.conf.new"
    mv "$conf/audio.conf.new" "$conf/audio.conf"
    sleep 1
  done
}
refuse_volumes &
editor=$!
fetch refused "id=15&resolution=320x240&duration=5"
wait "$editor"
since_mark
cp "$work/audio.conf.shipped" "$conf/audio.conf"
for volume in 150 -5; do
  expect_count "console lines" "$CONSOLE" 1 \
    "<4>The audio settings stay as they were: [audio] volume is $volume: expected 0 to 100 (percent)"
done
expect_count "console lines" "$CONSOLE" 0 "audio on, volume 150"
# The emulated device encodes slower than real time: its edits may come
# after the stretch measured, which then shows nothing either way.
expect_near "level at the end against the start (dB)" \
  "$(awk "BEGIN { print $(level refused 4 0.8) - $(level refused 0.5 1) }")" 0 1
expect_records refused 15
done_case

# timed_fetch NAME QUERY: streams /stream?QUERY into NAME.webm, noting in
# NAME.times when each piece arrived ("bytes so far, wall-clock seconds")
# and in NAME.port the client's port.
timed_fetch () {
  serve_curl -s -g -N --digest -u "$SERVE_USER:$SERVE_PASSWORD" --max-time 20 \
    -w '%{stderr}%{local_port}' "$SERVE_URL/stream?$2" 2>"$work/$1.port" | /usr/bin/python3 -c '
import sys, time
total = 0
with open(sys.argv[1], "wb") as out, open(sys.argv[2], "w") as times:
    while True:
        piece = sys.stdin.buffer.read1(65536)
        if not piece:
            break
        total += len(piece)
        out.write(piece)
        times.write("%d %.3f\n" % (total, time.time()))
        # Flushed, so that the test sees the bytes as they come.
        out.flush()
        times.flush()
' "$work/$1.webm" "$work/$1.times"
}
# drop_time NAME LEVEL: the media time of NAME's first audio frame that is
# quieter than LEVEL dB.
drop_time () {
  ffmpeg -nostdin -v error -i "$work/$1.webm" -vn -af \
    "astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level:file=-" \
    -f null - | awk -v level="$2" '
      /^frame:/ { sub(/.*pts_time:/, ""); t = $0 }
      /RMS_level=/ { sub(/.*=/, ""); if ($0 + 0 < level) { print t; exit } }'
}
# arrival NAME TIME: when (wall clock) the audio packet of NAME at media
# TIME reached its client: the time the packet's last byte arrived. (The
# decoder's frame times lag the packets' by the codec delay, 6.5 ms.)
arrival () {
  end=$(ffprobe -v error -select_streams a -show_entries packet=pts_time,pos,size -of csv=p=0 \
          "$work/$1.webm" | awk -F, -v at="$2" '$1 + 0.03 >= at { print $2 + $3; exit }')
  [ -n "$end" ] && awk -v end="$end" '$1 >= end { print $2; exit }' "$work/$1.times"
}

# A volume change reaches every viewer of the source within a second of
# the write, as their clients receive it; a malformed file then changes
# nothing for either.
if [ -n "${TARVEN_DEVICE:-}${MESON_EXE_WRAPPER:-}" ]; then
  skip_case "a volume change reaches both viewers of a source within a second" "emulated ARM (the device, qemu-arm) is too slow for its one-second timing; the device test checks a live volume change itself"
else
  begin "a volume change reaches both viewers of a source within a second"
  sources_fresh
  mark
  note_logs first
  note_logs second
  query="resolution=320x240&duration=8"
  timed_fetch first "id=12&$query" &
  first_fetch=$!
  sleep 1.5
  timed_fetch second "id=13&$query" &
  second_fetch=$!
  # The levels before the change are read from each viewer's second
  # second: on a busy machine the source and the joiner take a while to
  # start, so the write waits for the joiner's first bytes.
  wait_until 10 test -s "$work/second.times" || fail "the second viewer got no bytes within 10 s"
  sleep 2
  sed 's/^volume=.*/volume=20/' "$conf/audio.conf" >"$conf/audio.conf.new"
  written=$(date +%s.%N)
  mv "$conf/audio.conf.new" "$conf/audio.conf"
  sleep 1.5
  printf '[audio\nvolume=100\n' >"$conf/audio.conf"
  wait "$first_fetch" "$second_fetch"
  cp "$work/audio.conf.shipped" "$conf/audio.conf"
  PORT_OF_first=$(cat "$work/first.port") PORT_OF_second=$(cat "$work/second.port")
  for name in first second; do
    before=$(level "$name" 0.5 1)
    changed=$(drop_time "$name" "$(awk "BEGIN { print $before - 6 }")")
    [ -n "$changed" ] || { fail "the $name viewer's audio got no quieter"; continue; }
    after=$(level "$name" "$(awk "BEGIN { print $changed + 0.2 }")" 0.8)
    malformed=$(level "$name" "$(awk "BEGIN { print $changed + 2.2 }")" 0.8)
    expect_near "$name viewer's level change from volume 80 to 20 (dB)" \
      "$(awk "BEGIN { print $after - $before }")" -12.04 1.5
    expect_near "$name viewer's level after the malformed file (dB)" "$malformed" "$after" 1
    arrived=$(arrival "$name" "$changed")
    awk "BEGIN { exit !(\"${arrived:-}\" != \"\" && ${arrived:-0} - $written <= 1) }" ||
      fail "the change reached the $name viewer's client at ${arrived:-no time}, $written + 1 s at the latest"
    echo "# figure: the change reached the $name viewer's client $(awk "BEGIN { print ${arrived:-0} - $written }") s after the write"
  done
  expect_records first 12
  expect_records second 13
  since_mark
  expect_count "sources started" "$CONSOLE" 1 "<6>Source 320x240-25_1-opus started"
  done_case
fi

# Off mutes the track and on brings it back; the container goes on. The
# audio file is a link to a file outside the watched folder, so only the
# SIGHUP (to the source, which follows the file) makes the change seen.
if [ -n "${TARVEN_DEVICE:-}" ]; then
  skip_case "audio off and on again, on SIGHUP" "the emulated device is too slow for its timing; the device test checks a live volume change itself"
else
  begin "audio off and on again, on SIGHUP"
  sources_fresh
  mkdir "$work/elsewhere"
  cp "$work/audio.conf.shipped" "$work/elsewhere/audio.conf"
  ln -sf "$work/elsewhere/audio.conf" "$conf/audio.conf"
  # The signal goes to the session's source, which follows the file.
  toggle () {
    handler_pid >/dev/null
    pid=$(source_pids)
    sleep 1.5
    sed -i 's/^enabled=.*/enabled=false/' "$work/elsewhere/audio.conf"
    sleep 1
    [ -n "$pid" ] && kill -HUP "$pid"
    sleep 3
    sed -i 's/^enabled=.*/enabled=true/' "$work/elsewhere/audio.conf"
    kill -HUP "$pid"
  }
  toggle &
  editor=$!
  fetch toggle "id=11&resolution=320x240&duration=9"
  wait "$editor"
  rm "$conf/audio.conf"
  cp "$work/audio.conf.shipped" "$conf/audio.conf"
  # Muted from about 2.5 s to 5.5 s; up to 1.5 s later on a slow machine
  # (the emulated device), where finding the handler and each step of the
  # editor take a while.
  on=$(level toggle 0.5 1) ignored=$(level toggle 1.7 0.6) off=$(level toggle 4 0.8) back=$(level toggle 7.5 0.8)
  expect_near "level before the edit (dB)" "$on" -7 2
  expect_near "level of the edit not signalled (dB)" "$ignored" "$on" 1
  awk "BEGIN { exit !($off < -60) }" || fail "muted level is $off dB"
  expect_near "level after turning audio on (dB)" "$back" "$on" 1
  expect_frames toggle 9 25
  expect_records toggle 11
  done_case
fi

# A writer that keeps the file open while it writes: nothing is read
# until it closes it, however long that takes.
if [ -n "${TARVEN_DEVICE:-}" ]; then
  skip_case "a file written in place is read once its writer closes it" "the emulated device encodes slower than real time, so the stream's times do not match the writer's; the device test checks a live volume change itself"
else
begin "a file written in place is read once its writer closes it"
sources_fresh
write_slowly () {
  handler_pid >/dev/null
  sleep 1
  exec 4>"$conf/audio.conf"
  printf '[audio]\nenabled=true\ncodec=opus\nvolume=5' >&4
  sleep 4
  printf '0\n' >&4
  exec 4>&-
}
write_slowly &
editor=$!
fetch slow "id=12&resolution=320x240&duration=7"
wait "$editor"
cp "$work/audio.conf.shipped" "$conf/audio.conf"
before=$(level slow 0.3 0.6) open=$(level slow 3.5 1.2) closed=$(level slow 6 0.8)
expect_near "level while the writer has the file open (dB)" "$open" "$before" 1
expect_near "level change from volume 80 to 50 (dB)" "$(awk "BEGIN { print $closed - $before }")" \
  -4.08 1.5
expect_records slow 12
done_case
fi

# A change made after the handler read the audio file but before its
# watch is in place is not lost: the watch reads the file once more. The
# test sees the handler's read through inotify, and the handler's answer
# waits on a full stdout until the change is made.
# The device has no python3, which sees the handler's read here, nor the
# first reload case's reference level.
if ! command -v python3 >/dev/null 2>&1 || [ -n "${TARVEN_DEVICE:-}" ]; then
  skip_case "a change before the watch is in place" "needs python3 and the first reload case"
else
  begin "a change before the watch is in place"
  sources_fresh
  early=$work/early
  mkdir "$early"
  cp "$work/audio.conf.shipped" "$early/audio.conf"
  python3 "$source_root/tests/handler/wait-for-read.py" "$early/audio.conf" >"$early/watching" &
  watcher=$!
  wait_until 10 test -s "$early/watching"
  mkfifo "$early/out"
  exec 3<>"$early/out"
  head -c 65536 /dev/zero >&3
  note_logs early
  PORT_OF_early=65002
  cgi_env "$early" "$run" "id=13&resolution=320x240&duration=2" STREAM_STATIC_CONF="$conf/static.conf" REMOTE_PORT=65002 \
    "$handler" >&3 3>&- 2>>"$run/handler.log" &
  early_handler=$!
  wait "$watcher" || fail "the handler's read of its audio file was not seen"
  sed 's/^volume=.*/volume=20/' "$work/audio.conf.shipped" >"$early/audio.conf.new"
  mv "$early/audio.conf.new" "$early/audio.conf"
  cr=$(printf '\r')
  {
    head -c 65536 >/dev/null
    while IFS= read -r line && [ "$line" != "$cr" ]; do :; done
    cat >"$work/early.webm"
  } <"$early/out" 3>&- &
  reader=$!
  exec 3>&-
  wait "$early_handler"
  wait "$reader"
  # $first: the level at volume 80, from the first reload case.
  expect_near "level change from volume 80 to 20 (dB)" \
    "$(awk "BEGIN { print $(level early 0.5 1) - $first }")" -12.04 1.5
  expect_records early 13
  done_case
fi

# The reload signal stays handled until the process ends: a storm of them
# from the moment a session's records are written must not kill it.
begin "SIGHUP while a session ends"
note_logs hup
PORT_OF_hup=65003
cgi_env "$conf" "$run" "id=14&duration=1" REMOTE_PORT=65003 "$handler" >/dev/null 2>>"$run/handler.log" &
# The job is the shell that runs cgi_env: signal the handler itself.
hup_job=$!
hup_handler=$(handler_pid)
mark_file=$(ls "$sessions"/session-* | head -n 1)
sleep 0.5
# A busy wait, not wait_until: the storm must start the moment it is gone.
tries=0
while [ -e "$mark_file" ] && [ "$tries" -lt 1000000 ]; do tries=$((tries + 1)); done
sent=0
while [ "$sent" -lt 20000 ] && kill -HUP "$hup_handler" 2>/dev/null; do sent=$((sent + 1)); done
wait "$hup_job"
status=$?
# (A sanitizer's report at exit may set a status of its own; a signal
# that ends the process sets 128 and more.)
[ "$status" -lt 128 ] || fail "the handler was ended by signal $((status - 128)) ($sent sent)"
expect_records hup 14
done_case

# A recording plays at its own pace with its own picture, and its audio
# track only when asked for.
begin "playback of a recording"
# A session that joins a running source starts at its last key frame, up
# to two seconds back: a fresh one records just its duration.
sources_fresh
fetch recorded "id=5&resolution=320x240&duration=3"
cp "$work/recorded.webm" "$recordings/5.webm"
fetch played "mode=playback&id=5"
[ "$(probe played v stream=width)x$(probe played v stream=height)" = 320x240 ] ||
  fail "picture $(probe played v stream=width)x$(probe played v stream=height)"
[ "$(probe played a stream=codec_name)" = opus ] || fail "no audio track"
expect_frames played 3 25
# The configured volume 80 applies once more to the recorded sound.
expect_near "level change over the recording's (dB)" \
  "$(awk "BEGIN { print $(level played 1 1) - $(level recorded 1 1) }")" -1.94 0.7
expect_records played 5
fetch silent "mode=playback&id=5&audio=no"
[ -z "$(probe silent a stream=codec_name)" ] || fail "an audio track though audio=no"
expect_frames silent 3 25
done_case

# The other codec, streamed and then decoded again from a recording: each
# needs its own plugin among the handler's few.
begin "a recording with Vorbis audio"
sed 's/^codec=.*/codec=vorbis/' "$work/audio.conf.shipped" >"$conf/audio.conf"
fetch vorbis "id=6&resolution=320x240&duration=2"
cp "$work/audio.conf.shipped" "$conf/audio.conf"
[ "$(probe vorbis a stream=codec_name)" = vorbis ] || fail "audio $(probe vorbis a stream=codec_name)"
cp "$work/vorbis.webm" "$recordings/6.webm"
fetch vorbis_played "mode=playback&id=6"
[ "$(probe vorbis_played a stream=codec_name)" = opus ] ||
  fail "played audio $(probe vorbis_played a stream=codec_name)"
expect_records vorbis_played 6
done_case

# A recording without an audio track plays as it is, though audio is on:
# its own picture, no audio, and records that say so.
begin "playback of a recording without audio"
fetch mute "id=7&resolution=320x240&audio=no&duration=3"
cp "$work/mute.webm" "$recordings/7.webm"
mark
fetch played_mute "mode=playback&id=7"
since_mark
[ "$(probe played_mute v stream=width)x$(probe played_mute v stream=height)" = 320x240 ] ||
  fail "picture $(probe played_mute v stream=width)x$(probe played_mute v stream=height)"
[ -z "$(probe played_mute a stream=codec_name)" ] || fail "an audio track the recording lacks"
expect_frames played_mute 3 25
expect_records played_mute 7
expect_in "audit records" "$records" "Id:7,Proto:HTTP,Media:VIDEO,"
expect_in "console lines" "$CONSOLE" \
  "<6>Session 7 started: 320x240 at 25/1 fps, audio off, mode playback, recording of "
expect_count "console lines" "$CONSOLE" 0 "<4>"
done_case

# Every other way a session ends leaves the same records.
begin "the client leaves mid-stream"
fetch left "id=20&duration=30" 1.5
expect_records left 20
done_case

begin "SIGTERM from an operator"
(sleep 1; kill -TERM "$(handler_pid)") &
fetch stopped "id=21&duration=30"
expect_records stopped 21
done_case

# Run as lighttpd would, but with a reader that takes nothing: the pipe
# fills, and the pipeline blocks in its write for good.
begin "a client that stops reading"
note_logs stalled
PORT_OF_stalled=65001
started=$(date +%s)
# Big frames fill the pipe at once; the emulated device starts no source
# that large in time.
size=1280x720
[ -z "${TARVEN_DEVICE:-}" ] || size=640x480
# shellcheck disable=SC2216 # a viewer that never reads
cgi_env "$conf" "$run" "id=23&resolution=$size&fps=25&duration=2" REMOTE_PORT=65001 \
  "$handler" 2>>"$run/handler.log" | sleep 40 &
reader=$!
pid=$(handler_pid)
session_ended () { ! session_running; }
wait_until 40 session_ended || true
ended=$(($(date +%s) - started))
# A handler that hangs would hold the pipeline, and this test, for good.
[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
# 5 s for the stream's end, 5 s more for the pipeline to stop, and slack.
[ "$ended" -le 30 ] || fail "the handler ran $ended s on a 2 s stream"
expect_records stalled 23
done_case

# video_packets NAME: "time flags" of each video packet of NAME.webm.
video_packets () {
  ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 \
    "$work/$1.webm" | tr ',' ' '
}
# biggest_gap NAME: the longest time between two video packets of NAME.webm,
# and the flags of the one after it.
biggest_gap () {
  video_packets "$1" | awk 'NR > 1 && $1 - last > gap { gap = $1 - last; flags = $2 }
                            { last = $1 } END { print gap + 0, flags }'
}

# A viewer whose client stops reading (run as lighttpd would, its output
# into a pipe that is read again after 7 s) falls behind its source, which
# keeps 160 frames here (a key frame interval, 2 s, and a little), and
# skips to a key frame; another viewer of the same source meanwhile gets
# every frame.
if [ -n "${TARVEN_DEVICE:-}" ]; then
  skip_case "a stalled viewer skips to a key frame, the other viewer of its source gets every frame" "the emulated device encodes 640x480 at 25 fps slower than real time; the device test's benchmark counts skipped frames"
else
begin "a stalled viewer skips to a key frame, the other viewer of its source gets every frame"
cp "$conf/static.conf" "$work/static.conf.kept"
sed -i 's/^frames=.*/frames=160/' "$conf/static.conf"
sources_fresh
note_logs behind
PORT_OF_behind=65002
query="resolution=640x480&fps=25&duration=12"
cgi_env "$conf" "$run" "id=24&$query" REMOTE_PORT=65002 "$handler" 2>>"$run/handler.log" |
  { sleep 7; cat; } >"$work/behind.cgi" &
reader=$!
fetch steady "id=25&$query" 20
wait "$reader"
cp "$work/static.conf.kept" "$conf/static.conf"
# The CGI header ends where the container starts.
start=$(LC_ALL=C grep -obUaP '\x1a\x45\xdf\xa3' "$work/behind.cgi" | head -n 1 | cut -d: -f1)
tail -c +$((${start:-0} + 1)) "$work/behind.cgi" >"$work/behind.webm"
# shellcheck disable=SC2046 # the gap's fields, one word each
set -- $(biggest_gap behind)
awk "BEGIN { exit !($1 > 1) }" || fail "the stalled viewer's stream has no gap: its longest is $1 s"
case ${2:-} in K*) ;; *) fail "the stalled viewer's stream goes on with flags '${2:-}', not a key frame" ;; esac
echo "# figure: the stalled viewer's stream goes on after a gap of $1 s"
expect_frames steady 12 25
# shellcheck disable=SC2046 # the gap's fields, one word each
set -- $(biggest_gap steady)
awk "BEGIN { exit !($1 < 0.2) }" || fail "the other viewer's stream has a gap of $1 s"
[ "$(serve_get /metrics "$work/metrics")" = 200 ] || fail "no metrics page"
skipped=$(sed -n 's/^tarven_stream_skipped_frames_total //p' "$work/metrics")
[ "${skipped:-0}" -gt 0 ] || fail "no skipped frames counted: '${skipped:-}'"
expect_records behind 24
expect_records steady 25
done_case
fi

# count_after_start NAME: the active-stream count recorded right after the
# Started record of the session of NAME's request.
count_after_start () {
  eval "port=\$PORT_OF_$1 audit_at=\$AUDIT_AT_$1"
  tail -c +$((audit_at + 1)) "$run/audit.log" |
    grep -A 100 -F " port=$port event=\"Started streaming\"" |
    grep -m 1 -F 'event="Number of current active streams"' | sed 's/.*details="\([0-9]*\)"/\1/'
}
begin "active streams across processes, started and stopped at once"
mark
clients=
for n in 1 2 3 4 5 6; do
  fetch "together$n" "id=3$n&duration=3" &
  clients="$clients $!"
done
# shellcheck disable=SC2086 # the clients' PIDs, one word each
wait $clients
fetch alone "id=40&duration=1"
since_mark
counts=$(printf '%s\n' "$AUDIT" | grep -F 'event="Number of current active streams"' |
  sed 's/.*details="\([0-9]*\)"/\1/' | sort -n | uniq | tr '\n' ' ')
case " $counts" in *" 6 "*) ;; *) fail "no count saw all six sessions: $counts" ;; esac
for count in $counts; do
  [ "$count" -le 6 ] || fail "a count above six: $counts"
done
[ "$(count_after_start alone)" = 1 ] ||
  fail "a session alone counted $(count_after_start alone)"
[ -z "$(session_files)" ] || fail "session files left: $(session_files)"
done_case

begin "a handler killed with SIGKILL is not counted"
(sleep 1; kill -KILL "$(handler_pid)") &
fetch killed "id=41&duration=30"
[ -n "$(session_files)" ] || fail "the killed handler left no session file to tell apart"
fetch after "id=42&duration=1"
[ "$(count_after_start after)" = 1 ] ||
  fail "the next session counted $(count_after_start after)"
[ -z "$(session_files)" ] || fail "the stale session file was not removed: $(session_files)"
done_case

# The source killed with SIGKILL, or its frames file overwritten or cut
# short by another process: each of its viewers' sessions ends with its
# records and a line that says why, and the next request gets a new source.
for fault in killed overwritten cut; do
  begin "the source $fault"
  sources_fresh
  mark
  jobs=
  for name in ${fault}_a ${fault}_b; do
    note_logs "$name"
    serve_curl -s -g --digest -u "$SERVE_USER:$SERVE_PASSWORD" --max-time 30 -o "$work/$name.webm" \
      -w '%{local_port}' "$SERVE_URL/stream?id=43&resolution=320x240&duration=25" >"$work/$name.port" &
    jobs="$jobs $!"
  done
  two_running () { [ "$(ls "$sessions" | grep -c '^session-')" -ge 2 ]; }
  wait_until 10 two_running || fail "the two sessions did not start"
  old_source=$(source_pids)
  frames_file=$(ls "$sources"/*.frames)
  # shellcheck disable=SC2086 # the sources' PIDs, one word each
  case $fault in
    killed) [ -n "$old_source" ] && kill -9 $old_source; ended_by="<4>The stream's source stopped" ;;
    overwritten)
      head -c "$(stat -c %s "$frames_file")" /dev/urandom | dd of="$frames_file" conv=notrunc status=none
      ended_by="<4>The stream's shared frames " ;;
    cut) truncate -s 4096 "$frames_file"; ended_by="<4>The stream's shared frames " ;;
  esac
  # shellcheck disable=SC2086 # the clients' PIDs, one word each
  wait $jobs
  since_mark
  for name in ${fault}_a ${fault}_b; do
    eval "PORT_OF_$name=\$(cat \"\$work/$name.port\")"
  done
  expect_records ${fault}_a 43
  expect_records ${fault}_b 43
  expect_count "console lines" "$CONSOLE" 2 "$ended_by"
  fetch after_$fault "id=44&resolution=320x240&duration=1"
  [ "$(source_pids)" != "$old_source" ] || fail "no new source after the $fault source"
  [ "$(probe after_$fault v stream=width)" = 320 ] ||
    fail "the next stream: $(probe after_$fault v stream=width)"
  expect_records after_$fault 44
  done_case
done

finish
