#!/bin/sh
# End to end: a stream profile's source and its viewers, without lighttpd.
# Viewers (source-viewer, which attaches as a handler does) start the
# source on demand and share it; a viewer killed leaves it running; a
# source killed is noticed by its viewers and replaced by the next one, and
# so is one whose frames file another process overwrites or cuts; a source
# that cannot make its frames file stops at once; without viewers a source
# leaves after its idle time and leaves nothing behind.
# usage: test-stream-source.sh SOURCE_ROOT SOURCE_PROGRAM VIEWER
set -u
source_root=$1 source_program=$2 viewer=$3
. "$source_root/scripts/lib.sh"

work=$(mktemp -d)
viewers=
trap 'for pid in $viewers; do kill -9 "$pid" 2>/dev/null; done; sources_stop "$work"; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
# The viewer starts the source by its path: both wrapped in a cross build.
if [ -n "${MESON_EXE_WRAPPER:-}" ]; then
  exe_wrap "$source_program" "$work/stream-source"
  exe_wrap "$viewer" "$work/source-viewer"
  STREAM_PLUGIN_DIR=$(dirname "$source_program")/gst-plugins
  source_program=$work/stream-source viewer=$work/source-viewer
fi
make_run_folder "$source_root" "$work"
sources=$work/sources
mkdir -p "$sources"
printf '[session]\nsources=%s\n[source]\nidle=2\n' "$sources" >"$work/conf/static.conf"
STREAM_PLUGIN_DIR=${STREAM_PLUGIN_DIR:-$(dirname "$source_program")/gst-plugins}
REPORT_LOGS="$work/source.log"
profile=320x240-25_1-opus

# source_pids: the PIDs that the live sources wrote into their lock files.
source_pids () {
  cat "$sources"/*.lock 2>/dev/null
}
# shellcheck disable=SC2086 # the sources' PIDs, one word each
source_running () { pid=$(source_pids) && [ -n "$pid" ] && kill -0 $pid 2>/dev/null; }
# watch NAME COUNT: a viewer reading COUNT pieces into NAME.out, in the
# background; viewer_pid NAME is its PID once it runs.
watch () {
  cgi_env "$work/conf" "$work/run" "" "$viewer" "$sources" "$source_program" "$profile" "$2" \
    >"$work/$1.out" 2>>"$work/source.log" &
  viewers="$viewers $!"
  last_viewer=$!
}
viewer_pid () {
  wait_until 10 grep -q '^PID ' "$work/$1.out" && sed -n 's/^PID //p' "$work/$1.out"
}
# frames NAME: the lines of the pieces NAME's viewer read.
frames () { grep '^PIECE' "$work/$1.out"; }
has_frames () { [ "$(frames "$1" | wc -l)" -ge "$2" ]; }
# A viewer gets the stream's header, then begins at a cluster's start.
expect_cluster_first () {
  header=$(sed -n 's/^HEADER //p' "$work/$1.out")
  [ "${header:-0}" -gt 0 ] || fail "$1 got no stream header"
  first=$(frames "$1" | head -n 1)
  [ "$(echo "$first" | cut -d' ' -f3)" = 1 ] ||
    fail "$1 began with '$first', not a cluster's start"
}

# read_past NAME INDEX: true once NAME's viewer read a piece past INDEX.
read_past () { frames "$1" | awk -v i="$2" '$2 > i { found = 1 } END { exit !found }'; }
begin "two viewers share one source and read the same frames"
watch one 100000
one=$last_viewer
wait_until 10 has_frames one 1 || fail "the first viewer read nothing"
sleep 1
watch two 50
two=$last_viewer
wait "$two"
# The first reads on until it has passed the second's last frame, however
# slowly the source runs.
wait_until 30 read_past one "$(frames two | tail -n 1 | cut -d' ' -f2)" ||
  fail "the first viewer did not read past the second's last frame"
kill "$one"
wait "$one" || true
expect_count "sources started" "$(cat "$work/source.log")" 1 "Source $profile started"
expect_cluster_first one
expect_cluster_first two
# Each piece the second read is the first's same piece: index, cluster, time, size.
missing=$(frames two | grep -vxF "$(frames one)" | head -n 3)
[ -z "$missing" ] || fail "frames the first viewer did not read alike: $missing"
done_case

begin "a viewer killed with SIGKILL leaves the source and the other viewer"
watch steady 100
steady=$last_viewer
watch killed 1000
wait_until 10 has_frames killed 5 || fail "the viewer to kill read nothing"
kill -9 "$(viewer_pid killed)"
wait "$steady"
grep -qx 'END count' "$work/steady.out" || fail "the other viewer ended: $(tail -n 1 "$work/steady.out")"
source_running || fail "the source is gone"
done_case

begin "a source killed with SIGKILL: its viewer ends, the next viewer starts a new one"
watch orphan 100000
orphan=$last_viewer
wait_until 10 has_frames orphan 5
old=$(source_pids)
# shellcheck disable=SC2086 # the sources' PIDs, one word each
kill -9 $old
wait_until 5 grep -qx 'END dead' "$work/orphan.out" || fail "the viewer did not notice: $(tail -n 1 "$work/orphan.out")"
kill "$orphan" 2>/dev/null
watch next 10
wait "$last_viewer"
grep -qx 'END count' "$work/next.out" || fail "the next viewer read no stream: $(tail -n 1 "$work/next.out")"
[ "$(source_pids)" != "$old" ] || fail "no new source"
expect_cluster_first next
done_case

# A viewer that cannot run while its source dies and the next viewer
# starts a new source of its profile (its handler's client stalled, say)
# must not take the new source, which holds the same lock, for its own.
begin "a viewer paused while its source is replaced ends when it runs again"
watch paused 100000
wait_until 10 has_frames paused 5 || fail "the viewer to pause read nothing"
paused=$(viewer_pid paused)
old=$(source_pids)
kill -STOP "$paused"
# shellcheck disable=SC2086 # the source's PIDs, one word each
kill -9 $old
wait_until 5 sh -c "! kill -0 $old 2>/dev/null"
watch fresh 10
wait "$last_viewer"
grep -qx 'END count' "$work/fresh.out" || fail "the new viewer read no stream: $(tail -n 1 "$work/fresh.out")"
kill -CONT "$paused"
wait_until 5 grep -qx 'END dead' "$work/paused.out" ||
  fail "the paused viewer goes on: $(tail -n 1 "$work/paused.out")"
kill "$paused" 2>/dev/null
done_case

# Another process overwrites the frames file, or cuts it short, while two
# viewers read: they end, the source stops with a line, and the next
# viewer gets a new source.
for corruption in overwritten cut; do
  begin "a frames file $corruption under two viewers: they end, a new source serves the next"
  watch "$corruption-a" 100000
  watch "$corruption-b" 100000
  { wait_until 10 has_frames "$corruption-a" 5 && wait_until 10 has_frames "$corruption-b" 5; } ||
    fail "the viewers read nothing"
  old=$(source_pids)
  file=$sources/$profile.frames
  lines=$(wc -l <"$work/source.log")
  case $corruption in
    overwritten) head -c "$(stat -c %s "$file")" /dev/urandom | dd of="$file" conv=notrunc status=none ;;
    cut) truncate -s 4096 "$file" ;;
  esac
  for name in "$corruption-a" "$corruption-b"; do
    wait_until 5 grep -qx 'END broken' "$work/$name.out" ||
      fail "$name did not find the frames broken: $(tail -n 1 "$work/$name.out")"
  done
  wait_until 10 sh -c "! kill -0 $old 2>/dev/null" || fail "the source $old still runs"
  expect_count "the source's lines" "$(tail -n +$((lines + 1)) "$work/source.log")" 1 \
    "The source stops: "
  watch "$corruption-next" 10
  wait "$last_viewer"
  grep -qx 'END count' "$work/$corruption-next.out" ||
    fail "the next viewer read no stream: $(tail -n 1 "$work/$corruption-next.out")"
  [ "$(source_pids)" != "$old" ] || fail "no new source"
  done_case
done

begin "a source that cannot make its frames file stops at once, with one line"
# A folder where the file goes: putting it in place fails, also for root.
other=160x120-25_1-none
mkdir "$sources/$other.frames"
lines=$(wc -l <"$work/source.log")
cgi_env "$work/conf" "$work/run" "" "$viewer" "$sources" "$source_program" "$other" 10 \
  >"$work/unmade.out" 2>>"$work/source.log" &&
  fail "a viewer got frames: $(tail -n 1 "$work/unmade.out")"
wait_until 5 sh -c "[ ! -e '$sources/$other.lock' ]" || fail "the source still runs"
expect_count "the source's lines" "$(tail -n +$((lines + 1)) "$work/source.log")" 1 \
  "The source stops: "
rmdir "$sources/$other.frames"
done_case

begin "without viewers the source leaves after its idle time, and leaves nothing"
last=$(source_pids)
wait_until 10 sh -c "! kill -0 $last 2>/dev/null" || fail "the source $last still runs"
left=$(ls -A "$sources")
[ -z "$left" ] || fail "files left behind: $left"
done_case

finish
