#!/bin/sh
# End to end: the players people use play a short live stream of the
# handler behind lighttpd to its end over HTTPS, logging in with Basic:
# ffmpeg, ffprobe, mpv, GStreamer (souphttpsrc) and VLC, each run with the
# command docs/handler.md gives (and its certificate steps), as an
# ordinary user without a display, with none of them warning of a broken
# file, bad key frames or timestamps going back. A saved stream, read with
# mkvinfo and ffprobe, has every audio block flagged as a key frame and its
# blocks in time order, live and played back from a recording. TAP:
# skipped as a whole only when lighttpd or a system log of the test's own
# cannot be started.
# usage: test-stream-players.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

for tool in ffmpeg ffprobe gst-launch-1.0 mpv cvlc mkvinfo update-ca-certificates setpriv; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is missing: install it (./run-tests does)" >&2; exit 1; }
done

# doc_table HEADER: the commands of the table under that header row in
# docs/handler.md, as "NAME|COMMAND" lines (the code of the second column,
# its escaped pipes undone).
doc_table () {
  sed -n "/^$1\$/,/^\$/p" "$source_root/docs/handler.md" | sed -n '3,$p' | grep '^|' |
    sed -e 's/^| \([^|]*\) | `\(.*\)` |$/\1|\2/' -e 's/\\|/|/g'
}
# as_documented COMMAND: the command for this run's server.
as_documented () {
  printf '%s\n' "$1" | sed -e "s/USER/$SERVE_USER/g" -e "s/PASSWORD/$SERVE_PASSWORD/g" \
    -e "s/PORT/${SERVE_URL##*:}/g"
}
# ended_at_duration: the sessions the server counts as ended at their
# duration.
ended_at_duration () {
  serve_curl -s --digest -u "$SERVE_USER:$SERVE_PASSWORD" "$SERVE_URL/metrics" |
    sed -n 's/^tarven_stream_sessions_ended_total{reason="duration"} //p'
}

# counted_since: true once a session more than $ended ended at its duration.
counted_since () {
  [ "$(ended_at_duration)" -gt "${ended:-0}" ]
}

# The players run as the documentation says: in a folder holding cert.pem,
# as an ordinary user with a home of its own and no display.
players=$work/players
mkdir -p "$players/home"
cp "$SERVE_CA" "$players/cert.pem"
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$players/home"
  # nobody passes through the work folder to its own, and sees no name.
  chmod 0711 "$work"
  chmod 0755 "$players"
fi
# as_player COMMAND...: COMMAND as that user (nobody for root), in the
# players' folder, with an environment of its own: no display.
as_player () {
  set -- env -i HOME="$players/home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
  if [ "$(id -u)" -eq 0 ]; then
    set -- setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
  fi
  (cd "$players" && "$@")
}
# The system's certificate store, as GStreamer's step changes it, is this
# namespace's private copy (the machine's own stays as it is).
mkdir -p "$work/local-ca" "$work/ssl-certs"
cp -a /etc/ssl/certs/. "$work/ssl-certs/"
mount --bind "$work/local-ca" /usr/local/share/ca-certificates &&
  mount --bind "$work/ssl-certs" /etc/ssl/certs ||
  { echo "cannot give this namespace a certificate store of its own" >&2; exit 1; }

begin "the players' certificate steps run as documented"
steps=$(doc_table '| player | certificate step |')
[ "$(printf '%s\n' "$steps" | wc -l)" -eq 2 ] || fail "the steps read from docs/handler.md: $steps"
while IFS='|' read -r player command; do
  case $player in
    *root*) (cd "$players" && sh -c "$command") </dev/null >"$work/step.log" 2>&1 ;;
    *) as_player sh -c "$command" </dev/null >"$work/step.log" 2>&1 ;;
  esac || fail "$player: $command: $(cat "$work/step.log")"
done <<EOF_STEPS
$steps
EOF_STEPS
done_case

# Each player of the table: it exits 0 without warning of a broken file,
# bad key frames or timestamps going back, and the server counts its
# session as ended at its duration (it read the stream to its end).
commands=$(doc_table '| player | command |')
while IFS='|' read -r player command; do
  begin "$player plays a stream to its end, as documented"
  ended=$(ended_at_duration)
  status=0
  as_player timeout 60 sh -c "$(as_documented "$command")" \
    </dev/null >"$work/$player.log" 2>&1 || status=$?
  output=$(cat "$work/$player.log")
  [ "$status" -eq 0 ] || fail "$player exited with $status: $output"
  for warning in "broken file" "keyframe" "monoton" "ERROR" "WARNING" "demux error"; do
    case $output in *"$warning"*) fail "$player warns ($warning): $output" ;; esac
  done
  wait_until 10 counted_since ||
    fail "the server did not count $player's session as ended at its duration: $output"
  done_case
done <<EOF_COMMANDS
$commands
EOF_COMMANDS

# check_saved NAME: NAME.webm, as mkvinfo and ffprobe read it: every audio
# block a key frame, the blocks of both tracks in time order through
# the file, and each track's packets in time order as ffprobe reads them.
check_saved () {
  saved=$work/$1.webm
  audio_track=$(mkvinfo "$saved" | awk '/Track number:/ { n = $5 } /Track type: audio/ { print n }')
  [ -n "$audio_track" ] || fail "no audio track in $1 (mkvinfo)"
  mkvinfo -v -v "$saved" >"$work/$1.mkvinfo"
  back=$(grep -E "[Bb]lock: .*timestamp " "$work/$1.mkvinfo" |
    sed -E 's/.*track number ([0-9]+),.* timestamp ([0-9:.]+) at.*/\1 \2/' |
    awk '$2 < last { print "track " $1 " at " $2 " after " last } { last = $2 }' | head -n 3)
  [ -z "$back" ] || fail "blocks go back in time in $1: $back"
  # A key frame is a SimpleBlock with the key flag, or a BlockGroup (the
  # muxer writes one where a block's duration is not the track's default)
  # without a ReferenceBlock.
  blocks=$(grep -E "(Simple block|Block): .*track number $audio_track," "$work/$1.mkvinfo")
  expect_in "the audio blocks" "$blocks" "track number $audio_track,"
  unflagged=$(printf '%s\n' "$blocks" | grep "Simple block:" | grep -v "Simple block: key," | head -n 3)
  [ -z "$unflagged" ] || fail "audio blocks without the key flag: $unflagged"
  ! grep -q "Reference block" "$work/$1.mkvinfo" || fail "blocks that refer to others in $1"
  out_of_order=$(ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 "$saved" |
    awk -F, '($1 in last) && $2 + 0 < last[$1] + 0 { print "stream " $1 ": " $2 " after " last[$1] } { last[$1] = $2 }' |
    head -n 3)
  [ -z "$out_of_order" ] || fail "timestamps go back in $1: $out_of_order"
}

begin "a live stream: audio blocks are key frames, timestamps in order"
status=$(serve_get "/stream?duration=3&resolution=320x240" "$work/live.webm" 15)
[ "$status" = 200 ] || fail "status $status"
check_saved live
done_case

begin "a recording played back: audio blocks are key frames, timestamps in order"
cp "$work/live.webm" "$recordings/5.webm"
status=$(serve_get "/stream?mode=playback&id=5" "$work/playback.webm" 15)
[ "$status" = 200 ] || fail "status $status"
check_saved playback
done_case

finish
