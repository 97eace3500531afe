# shellcheck shell=sh
# The sourced library of the entry points, CI legs, device steps and shell
# tests (POSIX sh; sourced by sh and bash alike): package installation, TAP
# reporting, bounded waits, lighttpd and rsyslogd of a run's own, the CGI
# environment, the run folder, and stream measurements. Sourcing it only
# defines functions and constants: it starts nothing and keeps no state, so
# sourcing it twice is harmless.

# --- packages

# The packages every build needs.
# shellcheck disable=SC2034 # for the scripts that source this
BUILD_PACKAGES="meson ninja-build pkg-config g++ libglib2.0-dev"
# The handler's tests also play its page in two browsers, Firefox's driven
# over a websocket, and its stream in the players people use (GStreamer's
# souphttpsrc is in plugins-good; VLC), checked with mkvinfo; Firefox
# trusts a run's certificate through NSS's certutil; the metrics are read
# with the Prometheus client's parser, and the records are forwarded with
# RELP; the attack test attacks with slowhttptest and hydra.
# shellcheck disable=SC2034 # for the scripts that source this
TEST_PACKAGES="libgtest-dev chromium firefox-esr python3-websocket mpv gstreamer1.0-tools
  mkvtoolnix python3-prometheus-client rsyslog-relp libnss3-tools vlc slowhttptest hydra"
# The example handler: GStreamer's core to build against and the plugins
# it streams with (and the ALSA input a source may capture from), its web
# server, system log, client and stream checker, and the blocker of failed
# logins.
# shellcheck disable=SC2034 # for the scripts that source this
EXAMPLE_PACKAGES="lighttpd lighttpd-mod-openssl lighttpd-modules-lua openssl curl libgstreamer1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-alsa rsyslog ffmpeg
  fail2ban nftables iproute2"
# The cross build and its run under qemu-arm. The :armhf libraries must have
# the same versions as their native halves; apt upgrades the native ones to
# match when it has to. The stream handler builds against armhf GStreamer's
# core and streams with its armhf plugins.
ARM_PACKAGES="g++-arm-linux-gnueabihf qemu-user pkgconf:armhf libstdc++6:armhf
  libglib2.0-dev:armhf libgtest-dev:armhf libgstreamer1.0-dev:armhf
  gstreamer1.0-plugins-base:armhf gstreamer1.0-plugins-good:armhf gstreamer1.0-alsa:armhf"

# need_packages PACKAGE...: installs the Debian packages that are missing
# (as root); as any other user names them and exits 1.
need_packages () {
  missing=
  for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
      *" installed") ;;
      *) missing="$missing $package" ;;
    esac
  done
  [ -z "$missing" ] && return 0

  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing:$missing" >&2
    echo "Install them with: sudo apt-get install$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  # Install first; refresh the package lists only when that fails. Wait for
  # another apt or dpkg run (a parallel leg) rather than fail on its lock.
  lock="-o DPkg::Lock::Timeout=600"
  # shellcheck disable=SC2086 # apt-get's option and the package list, one word each
  apt-get install $lock -y --no-install-recommends $missing ||
    { apt-get $lock update && apt-get install $lock -y --no-install-recommends $missing; }
}

# need_armhf: enables Debian's armhf packages, which the cross builds take
# their libraries from (as root); as any other user names the commands and
# exits 1.
need_armhf () {
  dpkg --print-foreign-architectures | grep -qx armhf && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Debian's armhf packages are not enabled." >&2
    echo "Enable them with: sudo dpkg --add-architecture armhf && sudo apt-get update" >&2
    exit 1
  fi
  echo "Enabling Debian's armhf packages"
  dpkg --add-architecture armhf
  apt-get -o DPkg::Lock::Timeout=600 update
}

# --- reporting, as TAP on stdout: one "ok N NAME" or "not ok N NAME" line
# a check, the plan last. What explains a failure or a skip goes to stderr,
# which meson shows (--print-errorlogs, -v) where it parses stdout.

# begin NAME: starts the check NAME, which done_case reports.
begin () {
  tap_name=$1
  tap_case_failed=false
}

# fail MESSAGE...: the current check fails; MESSAGE goes to stderr now and
# again from finish. Returns 0, so that `test || fail` goes on.
fail () {
  tap_case_failed=true
  tap_failures=$((${tap_failures:-0} + 1))
  tap_message=$(printf '%s: %s\n' "${tap_name:-}" "$*" | cut -c 1-2000)
  printf '%s\n' "$tap_message" >&2
  tap_failed_checks="${tap_failed_checks:-}$tap_message
"
}

# done_case: reports the check that begin started, as passed unless fail
# was called since. Returns 0.
done_case () {
  tap_count=$((${tap_count:-0} + 1))
  if ${tap_case_failed:-false}; then
    echo "not ok $tap_count ${tap_name:-}"
  else
    echo "ok $tap_count ${tap_name:-}"
  fi
  tap_case_failed=false
}

# skip_case NAME REASON: reports the check NAME as skipped, with REASON.
skip_case () {
  tap_count=$((${tap_count:-0} + 1))
  echo "ok $tap_count $1 # SKIP $2"
  echo "skipped: $1: $2" >&2
}

# skip_all REASON: reports the whole test as skipped and exits 0 (meson
# reads the skip from the plan; a plain run still passes).
skip_all () {
  echo "1..0 # SKIP $1"
  echo "skipped: $1" >&2
  exit 0
}

# finish: prints the plan; after a failure also, on stderr, each file named
# in REPORT_LOGS (its lines cut to 300 characters) and, last, where a log
# cut to its tail still shows them, the failed checks. Exit status 0 when
# no check failed, 1 otherwise.
finish () {
  echo "1..${tap_count:-0}"
  [ "${tap_failures:-0}" -eq 0 ] && return 0
  {
    for log in ${REPORT_LOGS:-}; do
      [ -f "$log" ] || continue
      echo "--- $log:"
      cut -c 1-300 "$log"
    done
    echo "--- $tap_failures failures:"
    printf '%s' "$tap_failed_checks"
  } >&2
  return 1
}

# stop_on_failure: once a check has failed, ends the run as finish does
# (exit status 1); returns 0 otherwise. For runs whose later steps need the
# earlier ones.
stop_on_failure () {
  [ "${tap_failures:-0}" -eq 0 ] || { finish; exit 1; }
}

# expect_in WHAT TEXT PATTERN...: fails unless each fixed-text PATTERN is in
# TEXT.
expect_in () {
  what=$1 text=$2
  shift 2
  for pattern in "$@"; do
    printf '%s\n' "$text" | grep -qF -- "$pattern" || fail "$what lacks '$pattern'; it is: $text"
  done
}

# expect_lines_in_order TEXT PATTERN...: fails unless the patterns appear on
# successive lines of TEXT in this order (other lines may come between).
expect_lines_in_order () {
  text=$1
  shift
  rest=$text
  for pattern in "$@"; do
    line=$(printf '%s\n' "$rest" | grep -nF -- "$pattern" | head -n 1 | cut -d: -f1)
    if [ -z "$line" ]; then
      fail "'$pattern' missing or out of order in: $text"
      return 0
    fi
    rest=$(printf '%s\n' "$rest" | tail -n +$((line + 1)))
  done
}

# expect_count WHAT TEXT N PATTERN: fails unless TEXT has exactly N lines
# with the fixed text PATTERN.
expect_count () {
  found=$(printf '%s\n' "$2" | grep -cF -- "$4")
  [ "$found" = "$3" ] || fail "$1 has $found lines with '$4', expected $3: $2"
}

# --- waiting

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
# Exit status 0 once it has, 1 when SECONDS (whole seconds, by the clock)
# passed first.
wait_until () {
  wait_deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$wait_deadline" ] || return 1
    sleep 0.1
  done
}

# --- lighttpd serving the stream handler

SERVE_REALM=tarven-stream

# digest_user FILE NAME PASSWORD: writes the users file FILE (mode 0600)
# with the one user NAME, as htdigest would for the handler's realm but
# with SHA-256 in place of MD5: the hash both the digest and the Basic
# login check against.
digest_user () {
  digest_hash=$(printf '%s' "$2:$SERVE_REALM:$3" | sha256sum | cut -d' ' -f1)
  (umask 077 && printf '%s:%s:%s\n' "$2" "$SERVE_REALM" "$digest_hash" >"$1")
}

# serve_add_user RUN_DIR NAME: writes RUN_DIR/users with one user NAME and a
# new random password. Sets SERVE_USER and SERVE_PASSWORD.
serve_add_user () {
  SERVE_USER=$2
  SERVE_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  digest_user "$1/users" "$SERVE_USER" "$SERVE_PASSWORD"
}

# tls_make_cert KEY CERT NAME: makes a new P-256 key KEY (mode 0600) and a
# self-signed server certificate CERT for it, valid for NAME, localhost and
# 127.0.0.1 for ten years. Not a CA: Firefox refuses a CA's certificate
# as a server's. What openssl said goes to stderr when it fails.
tls_make_cert () {
  tls_said=$( (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$1" -out "$2" -days 3650 -subj "/CN=$3" \
    -addext "subjectAltName=DNS:$3,DNS:localhost,IP:127.0.0.1" \
    -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=digitalSignature" \
    -addext "extendedKeyUsage=serverAuth") 2>&1) || { printf '%s\n' "$tls_said" >&2; return 1; }
  chmod 0644 "$2"
}

# vlc_trust HOME CERT HOST: makes VLC, run with HOME as its home, trust the
# key of the certificate CERT for HTTPS on HOST and nothing else self-signed:
# VLC checks an unknown certificate's key against GnuTLS's own store of
# known keys, $HOME/.gnutls/known_hosts.
vlc_trust () {
  mkdir -p "$1/.gnutls"
  printf '|g0|%s|https|0|%s\n' "$3" \
    "$(openssl x509 -in "$2" -noout -pubkey | openssl pkey -pubin -outform der | base64 -w0)" \
    >"$1/.gnutls/known_hosts"
}

# serve_curl CURL_ARG...: curl trusting the certificate of the server that
# serve_start started, and no other self-signed one. It speaks HTTP/1.1,
# whose header names the checks match as lighttpd writes them (HTTP/2
# lowercases them); the browsers and VLC speak HTTP/2.
serve_curl () {
  curl --http1.1 --cacert "$SERVE_CA" "$@"
}

# serve_listening: true when the lighttpd of SERVE_PID gives any HTTP
# answer (even 404) on SERVE_URL, or has exited.
serve_listening () {
  ! kill -0 "$SERVE_PID" 2>/dev/null ||
    [ "$(serve_curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$SERVE_URL/" || true)" != 000 ]
}

# serve_start CONFIG HANDLER CONF_DIR RUN_DIR: starts lighttpd with CONFIG
# in the background on two free ports of 127.0.0.1, HTTPS on STREAM_PORT
# and plain HTTP on STREAM_HTTP_PORT, and waits (up to 10 s) until it
# answers; the page comes from SERVE_WWW_DIR, by default the www folder
# beside CONFIG's folder, and the handler's GStreamer plugins from
# STREAM_PLUGIN_DIR, by default the folder gst-plugins beside HANDLER, as
# in the build tree. Makes a user "demo" unless RUN_DIR/users exists, and
# the run's own key and certificate, RUN_DIR/tls-key.pem and
# RUN_DIR/tls-cert.pem, unless they exist or CONFIG serves the certificate
# SERVE_CERT names (the installed one). Sets SERVE_PID, SERVE_URL (the
# HTTPS one), SERVE_HTTP_URL and SERVE_CA (the certificate to trust).
# Run as root with SERVE_AS set to a user, lighttpd and all it starts run
# as that user (and its group), and RUN_DIR becomes theirs.
# Exit status: 0 when it serves, 1 when the configuration is refused, 2
# when lighttpd could not be started (missing, or no port could be
# bound); the reason goes to stderr.
serve_start () {
  serve_config=$1
  shift
  if ! command -v lighttpd >/dev/null 2>&1; then
    echo "lighttpd is not installed" >&2
    return 2
  fi
  [ -f "$3/users" ] || serve_add_user "$3" demo
  SERVE_CA=${SERVE_CERT:-$3/tls-cert.pem}
  [ -n "${SERVE_CERT:-}" ] || [ -f "$3/tls-key.pem" ] ||
    tls_make_cert "$3/tls-key.pem" "$SERVE_CA" 127.0.0.1 || return 1
  STREAM_WWW_DIR=$(cd "${SERVE_WWW_DIR:-$(dirname "$serve_config")/../www}" && pwd)
  export STREAM_HANDLER="$1" STREAM_CONF_DIR="$2" STREAM_RUN_DIR="$3" STREAM_WWW_DIR
  export STREAM_PLUGIN_DIR="${STREAM_PLUGIN_DIR:-$(dirname "$1")/gst-plugins}"
  export STREAM_AUTH_AUDIT="${STREAM_AUTH_AUDIT:-$(dirname "$1")/stream-auth-audit}"
  export STREAM_LOGIN_GATE="${STREAM_LOGIN_GATE:-$(cd "$(dirname "$serve_config")" && pwd)/login-gate.lua}"
  # make_run_folder's recordings, beside the configuration.
  export STREAM_RECORDINGS_DIR="${STREAM_RECORDINGS_DIR:-$(cd "$2/.." && pwd)/recordings}"

  serve_as=
  if [ -n "${SERVE_AS:-}" ] && [ "$(id -u)" -eq 0 ]; then
    chown -R "$SERVE_AS:" "$3" || return 1
    serve_as="setpriv --reuid=$SERVE_AS --regid=$(id -g "$SERVE_AS") --init-groups"
  fi

  STREAM_PORT=1 STREAM_HTTP_PORT=2 $serve_as lighttpd -tt -f "$serve_config" >"$3/lighttpd.out" 2>&1 || {
    cat "$3/lighttpd.out" >&2
    return 1
  }

  # Another program may take a port between the choice and the bind: retry.
  # shellcheck disable=SC2034 # only counts the attempts
  for serve_attempt in 1 2 3 4 5 6 7 8; do
    STREAM_PORT=$(shuf -i 20000-60999 -n 1)
    STREAM_HTTP_PORT=$((STREAM_PORT + 1))
    export STREAM_PORT STREAM_HTTP_PORT
    $serve_as lighttpd -D -f "$serve_config" >"$3/lighttpd.out" 2>&1 &
    SERVE_PID=$!
    SERVE_URL="https://127.0.0.1:$STREAM_PORT"
    # shellcheck disable=SC2034 # for the scripts that source this
    SERVE_HTTP_URL="http://127.0.0.1:$STREAM_HTTP_PORT"
    if ! wait_until 10 serve_listening; then
      echo "lighttpd does not answer on $SERVE_URL" >&2
      serve_stop
      return 2
    fi
    kill -0 "$SERVE_PID" 2>/dev/null && return 0
    wait "$SERVE_PID" 2>/dev/null || true
    SERVE_PID=
    grep -q 'Address already in use' "$3/lighttpd.out" || break
  done
  echo "lighttpd could not be started:" >&2
  cat "$3/lighttpd.out" >&2
  return 2
}

# serve_shipped_config SOURCE_ROOT FILE: writes FILE, a configuration for
# serve_start that serves the Debian snippets of SOURCE_ROOT
# (handler/lighttpd/04-tarven-stream-gate.conf, 50-tarven-stream.conf) as
# lighty-enable-mod would enable them in Debian's lighttpd.conf, with the
# run's paths and ports in place of the installed ones: every installed
# path they name maps to serve_start's, HTTPS ":443" to STREAM_PORT and
# plain HTTP (Debian's port 80) to STREAM_HTTP_PORT, both on 127.0.0.1.
# Returns 1, naming it on stderr, when a snippet names a path not mapped.
serve_shipped_config () {
  shipped_map='s|":443"|"127.0.0.1:" + env.STREAM_PORT|
    s|/etc/tarven-stream/tls/key\.pem|" + env.STREAM_RUN_DIR + "/tls-key.pem|g
    s|/etc/tarven-stream/tls/cert\.pem|" + env.STREAM_RUN_DIR + "/tls-cert.pem|g
    s|/etc/tarven-stream/users|" + env.STREAM_RUN_DIR + "/users|g
    s|/var/lib/tarven-stream/recordings/|" + env.STREAM_RECORDINGS_DIR + "/|g
    s|/etc/tarven-stream/|" + env.STREAM_CONF_DIR + "/|g
    s|/var/log/tarven-stream/|" + env.STREAM_RUN_DIR + "/|g
    s|/var/cache/tarven-stream/|" + env.STREAM_RUN_DIR + "/|g
    s|/usr/lib/cgi-bin/tarven-stream|" + env.STREAM_HANDLER + "|g
    s|/usr/lib/tarven-stream/tarven-stream-auth-audit|" + env.STREAM_AUTH_AUDIT + "|g
    s|/usr/lib/tarven-stream/gst-plugins|" + env.STREAM_PLUGIN_DIR + "|g
    s|/usr/share/tarven-stream/www|" + env.STREAM_WWW_DIR + "|g
    s|/usr/share/tarven-stream/login-gate\.lua|" + env.STREAM_LOGIN_GATE + "|g'
  {
    # What Debian's lighttpd.conf sets that the snippets rely on.
    printf '%s\n' 'server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")' \
      'server.document-root = "/var/www/html"' 'server.bind = "127.0.0.1"' \
      'server.port = env.STREAM_HTTP_PORT' 'server.upload-dirs = (env.STREAM_RUN_DIR)' \
      'server.errorlog = env.STREAM_RUN_DIR + "/error.log"' \
      'server.breakagelog = env.STREAM_RUN_DIR + "/handler.log"' \
      'server.feature-flags += ("server.h2proto" => "enable")' \
      'server.feature-flags += ("server.h2c" => "enable")' \
      'server.feature-flags += ("server.graceful-shutdown-timeout" => 5)' \
      'index-file.names = ("index.html")' 'url.access-deny = ("~", ".inc")' \
      'include_shell "/usr/share/lighttpd/create-mime.conf.pl"'
    sed "$shipped_map" "$1/handler/lighttpd/04-tarven-stream-gate.conf"
    # Debian's 05-auth.conf and 05-setenv.conf.
    printf '%s\n' 'server.modules += ("mod_auth")' 'server.modules += ("mod_setenv")'
    sed "$shipped_map" "$1/handler/lighttpd/50-tarven-stream.conf"
  } >"$2"
  if grep -v '^ *#' "$2" | grep -E '"/(etc|var|usr)/|[ =](/etc|/var|/usr)/' | grep -v '/var/www/html\|create-mime'; then
    echo "serve_shipped_config: the lines above name installed paths with no run's path" >&2
    return 1
  fi
}

# serve_stop: stops the lighttpd that serve_start started (by SERVE_PID), if
# it runs, and clears SERVE_PID.
serve_stop () {
  if [ -n "${SERVE_PID:-}" ]; then
    kill "$SERVE_PID" 2>/dev/null || true
    wait "$SERVE_PID" 2>/dev/null || true
    SERVE_PID=
  fi
}

# serve_get PATH BODY_FILE [SECONDS]: sends a GET for PATH to the server as
# SERVE_USER, stores the body in BODY_FILE (for at most SECONDS, default
# 10) and prints the status code (000 when nothing answered).
serve_get () {
  serve_curl -s -g -A "stream-demo/1.0" --digest -u "$SERVE_USER:$SERVE_PASSWORD" \
    --max-time "${3:-10}" -o "$2" -w '%{http_code}' "$SERVE_URL$1" || true
}

# serve_request URL_PATH [CURL_OPTION...]: curl to the server for URL_PATH,
# sent as it is (no globbing, no path clean-up), with no credentials unless
# the options give some; prints what curl prints.
serve_request () {
  serve_request_path=$1
  shift
  serve_curl -s -g --path-as-is "$@" "$SERVE_URL$serve_request_path"
}

# --- a blocker of the run's own: fail2ban with the handler's jail

# blocker_start SOURCE_ROOT DIR FAILURES_LOG AUDIT_TOOL AUDIT_LOG BANTIME PORTS:
# starts fail2ban (as root, in a network namespace of the caller's own: its
# firewall rules are that namespace's) with a configuration in DIR made of
# the handler's filter, actions and jail, reading FAILURES_LOG, blocking
# for BANTIME seconds, loopback addresses included, and capping each
# address's connections to PORTS (e.g. "443,80") as the shipped jail
# does. Waits (up to 20 s)
# until the jail runs. Sets BLOCKER_PID. Returns 1 with the reason on
# stderr when it fails.
blocker_start () {
  blocker_dir=$2
  mkdir -p "$blocker_dir/action.d" "$blocker_dir/filter.d" "$blocker_dir/jail.d"
  cp /etc/fail2ban/action.d/nftables*.conf "$blocker_dir/action.d/"
  cp "$1/handler/fail2ban/action.d/"*.conf "$blocker_dir/action.d/"
  cp "$1/handler/fail2ban/filter.d/"*.conf "$blocker_dir/filter.d/"
  cp "$1/handler/fail2ban/jail.d/"*.conf "$blocker_dir/jail.d/"
  printf '[Definition]\nloglevel = INFO\nlogtarget = %s\nsocket = %s\npidfile = %s\ndbfile = :memory:\n' \
    "$blocker_dir/fail2ban.log" "$blocker_dir/fail2ban.sock" "$blocker_dir/fail2ban.pid" \
    >"$blocker_dir/fail2ban.conf"
  printf '[DEFAULT]\nignoreself = false\nignoreip =\n' >"$blocker_dir/jail.conf"
  blocker_limits=$(sed -n 's/^ *\(tarven-stream-limits\[\)port="[^"]*"/\1port="'"$7"'"/p' \
    "$1/handler/fail2ban/jail.d/tarven-stream.conf")
  printf '[tarven-stream]\nlogpath = %s\nbantime = %s\naction = nftables-allports[name=tarven-stream]\n         tarven-stream-audit[audit_tool="%s", audit_log="%s"]\n         %s\n' \
    "$3" "$6" "$4" "$5" "$blocker_limits" >"$blocker_dir/jail.d/tarven-stream.local"
  : >>"$3"
  fail2ban-server -f -x -c "$blocker_dir" -s "$blocker_dir/fail2ban.sock" \
    -p "$blocker_dir/fail2ban.pid" >"$blocker_dir/server.out" 2>&1 &
  BLOCKER_PID=$!
  if ! wait_until 20 blocker_running; then
    echo "fail2ban does not run its jail:" >&2
    cat "$blocker_dir/server.out" "$blocker_dir/fail2ban.log" >&2
    blocker_stop
    return 1
  fi
}

# blocker_running: true when the jail of BLOCKER_PID's fail2ban answers.
blocker_running () {
  fail2ban-client -c "$blocker_dir" -s "$blocker_dir/fail2ban.sock" status tarven-stream \
    >/dev/null 2>&1
}

# blocker_stop: stops the fail2ban that blocker_start started (by
# BLOCKER_PID), if it runs, and clears BLOCKER_PID.
blocker_stop () {
  if [ -n "${BLOCKER_PID:-}" ]; then
    kill "$BLOCKER_PID" 2>/dev/null || true
    wait "$BLOCKER_PID" 2>/dev/null || true
    BLOCKER_PID=
  fi
}

# --- a system log of the run's own. glibc's syslog(3) always writes to
# /dev/log, so the programs that should reach it run in a private mount
# namespace whose /dev/log is this log's socket; the machine's own /dev/log
# is never touched.

# syslog_enter_namespace COMMAND [ARG...]: runs COMMAND (the calling script
# again) in place of this process in a private mount namespace (as root, or
# as a user where user namespaces are allowed); there SYSLOG_NAMESPACE is 1.
# Returns 0 at once when already inside; 1, with the reason on stderr, when
# no namespace can be made.
syslog_enter_namespace () {
  [ "${SYSLOG_NAMESPACE:-}" = 1 ] && return 0
  for syslog_unshare in "unshare -m" "unshare -rm"; do
    if $syslog_unshare --propagation private true 2>/dev/null; then
      SYSLOG_NAMESPACE=1 exec $syslog_unshare --propagation private "$@"
    fi
  done
  echo "no private mount namespace can be made here (unshare -m, unshare -rm)" >&2
  return 1
}

# syslog_start DIR: inside the namespace, starts rsyslogd writing the
# authpriv.notice lines it receives to DIR/auth.log, waits (up to 10 s) for
# its socket and points this namespace's /dev/log at it (a tmpfs overlay
# over /dev; its submounts such as /dev/shm are left out). Sets SYSLOG_PID
# and SYSLOG_AUTH_LOG. Returns 1 with the reason on stderr when it fails.
syslog_start () {
  syslog_dir=$1
  SYSLOG_AUTH_LOG=$syslog_dir/auth.log
  if [ "${SYSLOG_NAMESPACE:-}" != 1 ]; then
    echo "syslog_start: not in a private mount namespace" >&2
    return 1
  fi
  if ! command -v rsyslogd >/dev/null 2>&1; then
    echo "rsyslogd is not installed" >&2
    return 1
  fi
  cat >"$syslog_dir/rsyslog.conf" <<CONF
global(workDirectory="$syslog_dir")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$syslog_dir/log.sock")
authpriv.notice action(type="omfile" file="$SYSLOG_AUTH_LOG")
CONF
  : >"$SYSLOG_AUTH_LOG"
  rsyslogd -n -f "$syslog_dir/rsyslog.conf" -i "$syslog_dir/rsyslogd.pid" \
    >"$syslog_dir/rsyslogd.out" 2>&1 &
  SYSLOG_PID=$!
  if ! wait_until 10 syslog_listening || ! kill -0 "$SYSLOG_PID" 2>/dev/null; then
    echo "rsyslogd did not start:" >&2
    cat "$syslog_dir/rsyslogd.out" >&2
    syslog_stop
    return 1
  fi

  mkdir -p "$syslog_dir/dev"
  mount -t tmpfs tmpfs "$syslog_dir/dev" &&
    mkdir "$syslog_dir/dev/upper" "$syslog_dir/dev/work" &&
    mount -t overlay overlay \
      -o "lowerdir=/dev,upperdir=$syslog_dir/dev/upper,workdir=$syslog_dir/dev/work" /dev &&
    SYSLOG_MOUNTS=$syslog_dir/dev &&
    rm -f /dev/log && ln -s "$syslog_dir/log.sock" /dev/log || {
    echo "cannot point this namespace's /dev/log at rsyslogd" >&2
    syslog_stop
    return 1
  }
}

# syslog_listening: true when the rsyslogd of syslog_start has made its
# socket, or has exited.
syslog_listening () {
  [ -S "$syslog_dir/log.sock" ] || ! kill -0 "$SYSLOG_PID" 2>/dev/null
}

# syslog_stop: stops the rsyslogd that syslog_start started (by SYSLOG_PID),
# if it runs, and gives this namespace its /dev back.
syslog_stop () {
  if [ -n "${SYSLOG_PID:-}" ]; then
    kill "$SYSLOG_PID" 2>/dev/null || true
    wait "$SYSLOG_PID" 2>/dev/null || true
    SYSLOG_PID=
  fi
  if [ -n "${SYSLOG_MOUNTS:-}" ]; then
    umount /dev 2>/dev/null || true
    umount "$SYSLOG_MOUNTS" 2>/dev/null || true
    SYSLOG_MOUNTS=
  fi
}

# syslog_sync: waits (up to 5 s) until every line sent before it is in the
# auth log, by sending one more and waiting for that. Exit status 1 when
# time ran out.
syslog_sync () {
  syslog_marker="sync-$$-$(date +%s%N)"
  logger -p authpriv.notice -t syslog-sync "$syslog_marker"
  syslog_wait_for 1 "$syslog_marker"
}

# syslog_has COUNT PATTERN [FROM]: true when the auth log, past its first
# FROM bytes, holds COUNT lines with the fixed text PATTERN.
syslog_has () {
  [ "$(tail -c +$((${3:-0} + 1)) "$SYSLOG_AUTH_LOG" | grep -cF -- "$2")" -ge "$1" ]
}

# syslog_wait_for COUNT PATTERN [FROM]: waits (up to 5 s; rsyslogd writes
# asynchronously) until syslog_has COUNT PATTERN FROM. Exit status 1 when
# time ran out.
syslog_wait_for () {
  wait_until 5 syslog_has "$@"
}

# --- running the handler

# make_run_folder SOURCE_ROOT DIR [SOURCE_PROGRAM]: a run of the handler's
# own in DIR: conf/ (the shipped audio.conf, and static.conf with its
# recordings, sessions and sources in DIR, and SOURCE_PROGRAM, by default
# the build's in build/, as the live source), recordings/, sessions/,
# sources/, run/ (lighttpd's logs, the users file, the audit log) and
# syslog/.
make_run_folder () {
  mkdir -p "$2/conf" "$2/recordings" "$2/sessions" "$2/sources" "$2/run" "$2/syslog"
  cp "$1/handler/conf/audio.conf" "$2/conf/"
  sed -e "s|^recordings=.*|recordings=$2/recordings|" -e "s|^sessions=.*|sessions=$2/sessions|" \
    -e "s|^sources=.*|sources=$2/sources|" \
    -e "s|^program=.*|program=${3:-$1/build/handler/stream-source}|" \
    "$1/handler/conf/static.conf" >"$2/conf/static.conf"
}

# sources_stop DIR: ends the live sources of the run in DIR (they outlive
# their handlers), by the PIDs in their lock files in DIR/sources, and waits
# up to 5 s for each to be gone.
sources_stop () {
  sources_pids=$(cat "$1"/sources/*.lock 2>/dev/null || true)
  for pid in $sources_pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $sources_pids; do wait_until 5 sh -c "! kill -0 $pid 2>/dev/null" || true; done
}

# exe_wrap PROGRAM SCRIPT: writes SCRIPT, a program that runs PROGRAM
# through the build's exe wrapper (MESON_EXE_WRAPPER: qemu-arm running an
# ARM build, say), for what starts one program by its path (lighttpd, env
# -i, the handler starting its source). The wrapper cannot follow
# GStreamer's exec of its plugin scanner (an ARM program too), so
# GStreamer scans its plugins in the program's own process.
exe_wrap () {
  exe_wrap_program=$1 exe_wrap_script=$2
  # shellcheck disable=SC2086 # the wrapper's command line, one word each
  set -- $MESON_EXE_WRAPPER
  exe_wrap_command=$(command -v "$1")
  shift
  printf '#!/bin/sh\nGST_REGISTRY_FORK=no exec %s %s "%s" "$@"\n' \
    "$exe_wrap_command" "$*" "$exe_wrap_program" >"$exe_wrap_script"
  chmod +x "$exe_wrap_script"
}

# cgi_env CONF_DIR LOG_DIR QUERY [VARIABLE=VALUE...] PROGRAM [ARG...]: runs
# PROGRAM in nothing but the environment lighttpd gives the handler: its
# configuration from CONF_DIR, its audit log and GStreamer registry in
# LOG_DIR, its GStreamer plugins from STREAM_PLUGIN_DIR (serve_start sets
# it), a request for QUERY from 127.0.0.1:1234 by user demo; each
# VARIABLE=VALUE adds to or overrides that. Exit status: PROGRAM's.
cgi_env () {
  cgi_conf=$1 cgi_logs=$2 cgi_query=$3
  shift 3
  env -i LANG=C.UTF-8 STREAM_AUDIO_CONF="$cgi_conf/audio.conf" STREAM_STATIC_CONF="$cgi_conf/static.conf" \
    ZQ_AUDIT_LOG_FILE="$cgi_logs/audit.log" GST_REGISTRY="$cgi_logs/gst-registry.bin" \
    GST_PLUGIN_SYSTEM_PATH_1_0="$STREAM_PLUGIN_DIR" \
    REMOTE_ADDR=127.0.0.1 REMOTE_PORT=1234 REMOTE_USER=demo QUERY_STRING="$cgi_query" "$@"
}

# --- measuring a received stream

# media_probe FILE STREAMS ENTRY [FFPROBE_OPTION...]: prints ffprobe's value
# of ENTRY (e.g. stream=width, format=format_name) for the streams STREAMS
# (v, a, v:0; empty for all) of FILE, nothing when there is none.
media_probe () {
  probe_file=$1 probe_streams=$2 probe_entry=$3
  shift 3
  ffprobe -v error ${probe_streams:+-select_streams "$probe_streams"} "$@" \
    -show_entries "$probe_entry" -of default=nw=1:nk=1 "$probe_file"
}

# audio_level FILE START SECONDS: prints the mean audio level in dB of that
# stretch of FILE (ffmpeg's volumedetect), nothing when it has no audio.
audio_level () {
  ffmpeg -nostdin -v info -ss "$2" -t "$3" -i "$1" -vn -af volumedetect -f null - 2>&1 |
    sed -n 's/.*mean_volume: \(-*[0-9.]*\) dB/\1/p'
}
