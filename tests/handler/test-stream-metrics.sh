#!/bin/sh
# End to end: the metrics page behind lighttpd's login, read with the
# Prometheus client's own parser. Refusals by status, sessions started and
# ended by how they ended (concurrent ones, one killed by SIGKILL), bytes
# against what the client received, failed logins (counted by the login
# follower), reloads and failed reloads. TAP.
# usage: test-stream-metrics.sh SOURCE_ROOT HANDLER [LIBRARY]
set -u
source_root=$1
handler=$2
. "$source_root/tests/handler/stream-lib.sh"

# Debian's parser, whatever python3 comes first on the PATH.
parser="/usr/bin/python3 $source_root/tests/handler/metrics-parse.py"
/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null \
  || skip_all "python3-prometheus-client is not installed"

# scrape: METRICS holds the parsed page, one sample a line; 1 when the
# page is not answered or does not parse.
scrape () {
  [ "$(serve_get /metrics "$work/metrics")" = 200 ] || return 1
  METRICS=$($parser <"$work/metrics")
}
# value SAMPLE: the value of SAMPLE (as metrics-parse.py names it) in METRICS.
value () {
  printf '%s\n' "$METRICS" | awk -v name="$1" '$1 == name { print $2 }'
}
# expect_values SAMPLE=VALUE...
expect_values () {
  for pair; do
    got=$(value "${pair%=*}")
    [ "$got" = "${pair##*=}" ] || fail "${pair%=*} is ${got:-missing}, expected ${pair##*=}"
  done
}
# reaches SAMPLE VALUE: whether a scrape now shows SAMPLE at VALUE.
reaches () {
  scrape && [ "$(value "$1")" = "$2" ]
}
active_is () {
  reaches 'tarven_stream_active_viewers{}' "$1"
}
# The one running handler's PID, from its session mark.
running_handler () {
  ls "$sessions" | sed -n 's/^session-\([0-9]*\)-.*/\1/p' | head -n 1
}
ended='tarven_stream_sessions_ended_total'

begin "the page needs the login, parses, and starts at zero"
status=$(serve_curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$SERVE_URL/metrics")
[ "$status" = 401 ] || fail "without credentials: status $status"
scrape || fail "no page: $(cat "$work/metrics" "$run/handler.log" "$run/error.log")"
type=$(serve_curl -s -o /dev/null -w '%{content_type}' --digest -u "$SERVE_USER:$SERVE_PASSWORD" \
  --max-time 10 "$SERVE_URL/metrics")
[ "$type" = "text/plain; version=0.0.4; charset=utf-8" ] || fail "content type $type"
for name in active_viewers sessions_started_total sent_bytes_total audio_reloads_total \
            audio_reload_failures_total failed_logins_total skipped_frames_total; do
  expect_values "tarven_stream_$name{}=0"
done
done_case

begin "scrapers that speak Basic only read the same page at /basic/metrics"
status=$(serve_curl -s -o "$work/basic-metrics" -w '%{http_code}' --max-time 10 \
  --basic -u "$SERVE_USER:$SERVE_PASSWORD" "$SERVE_URL/basic/metrics")
[ "$status" = 200 ] && $parser <"$work/basic-metrics" >/dev/null ||
  fail "status $status: $(head -c 300 "$work/basic-metrics")"
done_case

begin "refusals are counted by status"
serve_get "/stream?resolution=huge" /dev/null >/dev/null
serve_get "/stream?mode=playback&id=404" /dev/null >/dev/null
serve_get "/stream?fps=0" /dev/null >/dev/null
serve_curl -s -o /dev/null --max-time 10 --digest -u "$SERVE_USER:$SERVE_PASSWORD" -d '' \
  "$SERVE_URL/stream"
scrape || fail "no page"
expect_values 'tarven_stream_refused_requests_total{status="400"}=2' \
  'tarven_stream_refused_requests_total{status="404"}=1' \
  'tarven_stream_refused_requests_total{status="405"}=1' \
  'tarven_stream_refused_requests_total{status="500"}=0' \
  'tarven_stream_sessions_started_total{}=0'
done_case

begin "failed logins are counted by the login follower"
for user in "$SERVE_USER" nobody; do
  serve_curl -s -o /dev/null --max-time 10 --digest -u "$user:not-the-password" "$SERVE_URL/stream"
done
wait_until 5 reaches 'tarven_stream_failed_logins_total{}' 2 ||
  fail "failed logins: $(value 'tarven_stream_failed_logins_total{}'), expected 2"
done_case

begin "concurrent sessions: each counted once, bytes no fewer than received"
clients=
for i in 1 2 3; do
  serve_get "/stream?duration=2&resolution=160x120" "$work/body$i" 20 >"$work/status$i" &
  clients="$clients $!"
done
# shellcheck disable=SC2086 # the clients' PIDs, one word each
wait $clients
received=$(cat "$work/body1" "$work/body2" "$work/body3" | wc -c)
[ "$(cat "$work/status1" "$work/status2" "$work/status3")" = 200200200 ] \
  || fail "statuses $(cat "$work/status1" "$work/status2" "$work/status3")"
wait_until 10 active_is 0 || fail "still active: $METRICS"
expect_values 'tarven_stream_sessions_started_total{}=3' "$ended{reason=\"duration\"}=3"
sent=$(value 'tarven_stream_sent_bytes_total{}')
[ "$sent" -ge "$received" ] && [ "$received" -gt 0 ] \
  || fail "sent $sent bytes, the client received $received"
done_case

begin "viewers by source, reloads, failed reloads, and a handler killed by SIGKILL"
serve_get "/stream?duration=60&resolution=160x120" /dev/null 70 >/dev/null &
client=$!
wait_until 20 active_is 1 || fail "the session does not run: $METRICS"
expect_values 'tarven_stream_source_viewers{profile="160x120-25_1-opus"}=1'
pid=$(running_handler)
cp "$conf/audio.conf" "$work/audio.conf.shipped"
sed 's/^volume=.*/volume=20/' "$work/audio.conf.shipped" >"$conf/audio.conf.new"
mv "$conf/audio.conf.new" "$conf/audio.conf"
wait_until 10 reaches 'tarven_stream_audio_reloads_total{}' 1 \
  || fail "the reload is not counted: $METRICS"
printf '[audio\nvolume=100\n' >"$conf/audio.conf"
wait_until 10 reaches 'tarven_stream_audio_reload_failures_total{}' 1 \
  || fail "the failed reload is not counted: $METRICS"
cp "$work/audio.conf.shipped" "$conf/audio.conf"
sent_before=$(scrape && value 'tarven_stream_sent_bytes_total{}')
[ -n "$pid" ] && kill -KILL "$pid"
wait "$client"
wait_until 10 active_is 0 || fail "still active: $METRICS"
expect_values 'tarven_stream_sessions_started_total{}=4' "$ended{reason=\"killed\"}=1" \
  "$ended{reason=\"duration\"}=3"
[ "$(value 'tarven_stream_sent_bytes_total{}')" -ge "$sent_before" ] || fail "bytes went down"
scrape
expect_values "$ended{reason=\"killed\"}=1"
[ -z "$(value 'tarven_stream_source_viewers{profile="160x120-25_1-opus"}')" ] ||
  fail "the killed viewer still counts for its source: $METRICS"
done_case

finish
