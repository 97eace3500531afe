#!/bin/sh
# shellcheck disable=SC2034 # the table's commands use the URLs through eval
# End to end: the players people use play a short live stream of the
# handler behind lighttpd to its end over HTTPS, logging in with Basic: ffmpeg,
# GStreamer (souphttpsrc) and mpv, with none of them warning of a broken
# file, bad key frames or timestamps going back. A saved stream, read with
# mkvinfo and ffprobe, has every audio block flagged as a key frame and its
# blocks in time order, live and played back from a recording. TAP: skipped as a whole only when lighttpd or a system log of
# the test's own cannot be started.
# usage: test-stream-players.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

for tool in ffmpeg gst-launch-1.0 mpv mkvinfo; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is missing: install it (./run-tests does)" >&2; exit 1; }
done

query="duration=3&resolution=320x240"
# The credentials in the URL, for the Basic login over TLS: none of these
# players speaks SHA-256 digest (the password is hex, so it needs no
# escaping). Each trusts the run's certificate, and only it, through its
# own option.
url="https://$SERVE_USER:$SERVE_PASSWORD@${SERVE_URL#https://}/basic/stream?$query"
# GStreamer takes them as properties.
bare_url="$SERVE_URL/basic/stream?$query"
# GStreamer 1.22's souphttpsrc (with libsoup 3) leaves its ssl-ca-file
# unused and trusts the system's store (measured: it refused the run's
# certificate named there, self-signed or issued by a CA of the run's). In
# this test's own mount namespace that store is the run's certificate
# alone, as on a machine whose administrator added the device's
# certificate to it.
mount --bind "$SERVE_CA" /etc/ssl/certs/ca-certificates.crt ||
  { echo "cannot put the run's certificate in this namespace's store" >&2; exit 1; }
# The players' own GStreamer, not the handler's plugin folder, and a
# registry of the test's own.
export GST_REGISTRY="$work/gst-registry.bin"

# Each player: its name, what its output shows at the stream's end,
# and its command line ($url is the stream's).
while IFS='|' read -r player at_end command; do
  begin "$player plays a stream to its end"
  status=0
  eval "timeout 30 $command" </dev/null >"$work/$player.log" 2>&1 || status=$?
  output=$(cat "$work/$player.log")
  [ "$status" -eq 0 ] || fail "$player exited with $status: $output"
  expect_in "$player's output" "$output" "$at_end"
  for warning in "broken file" "keyframe" "monoton" "ERROR" "WARNING"; do
    case $output in *"$warning"*) fail "$player warns ($warning): $output" ;; esac
  done
  done_case
done <<'EOF_PLAYERS'
ffmpeg|progress=end|ffmpeg -nostdin -hide_banner -v warning -nostats -progress pipe:1 -tls_verify 1 -ca_file "$SERVE_CA" -i "$url" -f null -
gst-launch|Got EOS|gst-launch-1.0 souphttpsrc location="$bare_url" user-id="$SERVE_USER" user-pw="$SERVE_PASSWORD" ! matroskademux name=demux demux.video_0 ! queue ! vp8dec ! fakesink demux.audio_0 ! queue ! opusdec ! fakesink
mpv|(End of file)|mpv --no-config --vo=null --ao=null --term-status-msg= --tls-verify=yes --tls-ca-file="$SERVE_CA" "$url"
EOF_PLAYERS

# check_saved NAME: NAME.webm, as mkvinfo and ffprobe read it: every audio
# SimpleBlock a key frame, the blocks of both tracks in time order through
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
  blocks=$(grep "Simple block: .*track number $audio_track," "$work/$1.mkvinfo")
  expect_in "the audio blocks" "$blocks" "track number $audio_track,"
  unflagged=$(printf '%s\n' "$blocks" | grep -v "Simple block: key," | head -n 3)
  [ -z "$unflagged" ] || fail "audio blocks without the key flag: $unflagged"
  out_of_order=$(ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 "$saved" |
    awk -F, '($1 in last) && $2 + 0 < last[$1] + 0 { print "stream " $1 ": " $2 " after " last[$1] } { last[$1] = $2 }' |
    head -n 3)
  [ -z "$out_of_order" ] || fail "timestamps go back in $1: $out_of_order"
}

begin "a live stream: audio blocks are key frames, timestamps in order"
status=$(serve_get "/stream?$query" "$work/live.webm" 15)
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
