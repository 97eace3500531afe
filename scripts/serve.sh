# Sourced by ./run-example and the end-to-end tests: starts and stops lighttpd
# serving the example stream handler with handler/lighttpd/demo.conf, and sends
# it requests as the demo user.

SERVE_REALM=tarven-stream

# serve_add_user RUN_DIR NAME: writes the digest user file RUN_DIR/users
# with one user NAME and a new random password. Sets SERVE_USER and
# SERVE_PASSWORD.
serve_add_user () {
  SERVE_USER=$2
  SERVE_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  serve_hash=$(printf '%s' "$SERVE_USER:$SERVE_REALM:$SERVE_PASSWORD" | md5sum | cut -d' ' -f1)
  (umask 077 && printf '%s:%s:%s\n' "$SERVE_USER" "$SERVE_REALM" "$serve_hash" >"$1/users")
}

# serve_start CONFIG HANDLER CONF_DIR RUN_DIR
# Starts lighttpd in the background on a free port of 127.0.0.1 and waits
# until it answers; the page comes from SERVE_WWW_DIR, by default the
# handler's www folder beside CONFIG's folder, and the handler's GStreamer
# plugins from STREAM_PLUGIN_DIR, by default the folder gst-plugins beside
# HANDLER, as in the build tree. Makes
# a user "demo" unless RUN_DIR/users exists. Sets SERVE_PID and SERVE_URL.
# Exit status: 0 when it serves, 1 when the configuration is refused, 2 when
# lighttpd could not be started (missing, or no port could be bound); the
# reason goes to stderr.
serve_start () {
  serve_config=$1
  shift
  if ! command -v lighttpd >/dev/null 2>&1; then
    echo "lighttpd is not installed" >&2
    return 2
  fi
  [ -f "$3/users" ] || serve_add_user "$3" demo
  STREAM_WWW_DIR=$(cd "${SERVE_WWW_DIR:-$(dirname "$serve_config")/../www}" && pwd)
  export STREAM_HANDLER="$1" STREAM_CONF_DIR="$2" STREAM_RUN_DIR="$3" STREAM_WWW_DIR
  export STREAM_PLUGIN_DIR="${STREAM_PLUGIN_DIR:-$(dirname "$1")/gst-plugins}"

  STREAM_PORT=1 lighttpd -tt -f "$serve_config" >"$3/lighttpd.out" 2>&1 || {
    cat "$3/lighttpd.out" >&2
    return 1
  }

  # Another program may take a port between the choice and the bind: retry.
  for serve_attempt in 1 2 3 4 5 6 7 8; do
    STREAM_PORT=$(shuf -i 20000-60999 -n 1)
    export STREAM_PORT
    lighttpd -D -f "$serve_config" >"$3/lighttpd.out" 2>&1 &
    SERVE_PID=$!
    SERVE_URL="http://127.0.0.1:$STREAM_PORT"
    serve_wait=0
    while kill -0 "$SERVE_PID" 2>/dev/null; do
      # Any HTTP answer, even 404, means it listens.
      code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$SERVE_URL/" || true)
      [ "$code" != 000 ] && return 0
      serve_wait=$((serve_wait + 1))
      if [ "$serve_wait" -ge 100 ]; then
        echo "lighttpd does not answer on $SERVE_URL" >&2
        serve_stop
        return 2
      fi
      sleep 0.1
    done
    wait "$SERVE_PID" 2>/dev/null || true
    SERVE_PID=
    grep -q 'Address already in use' "$3/lighttpd.out" || break
  done
  echo "lighttpd could not be started:" >&2
  cat "$3/lighttpd.out" >&2
  return 2
}

# serve_stop: stops the lighttpd that serve_start started, if it runs.
serve_stop () {
  if [ -n "${SERVE_PID:-}" ]; then
    kill "$SERVE_PID" 2>/dev/null || true
    wait "$SERVE_PID" 2>/dev/null || true
    SERVE_PID=
  fi
}

# serve_get PATH BODY_FILE [SECONDS]: sends a GET for PATH to the server as
# the demo user, stores the body in BODY_FILE (for at most SECONDS, default
# 10) and prints the status code (000 when nothing answered).
serve_get () {
  curl -s -g -A "stream-demo/1.0" --digest -u "$SERVE_USER:$SERVE_PASSWORD" \
    --max-time "${3:-10}" -o "$2" -w '%{http_code}' "$SERVE_URL$1" || true
}
