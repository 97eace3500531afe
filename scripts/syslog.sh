# Sourced by the tests and the demo: a system log of their own. rsyslogd
# runs with its own configuration and files and is stopped by its PID.
# glibc's syslog(3) always writes to /dev/log, so the programs that should
# reach it run in a private mount namespace whose /dev/log is this log's
# socket; the machine's own /dev/log is never touched.

# syslog_enter_namespace SCRIPT [ARG...]: runs SCRIPT again, in place of
# this process, in a private mount namespace (as root, or as a user where
# user namespaces are allowed). Returns 1, with the reason on stderr, when
# none can be made; inside the namespace SYSLOG_NAMESPACE is 1.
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
# authpriv.notice lines it receives to DIR/auth.log, and points this
# namespace's /dev/log at its socket (a tmpfs overlay over /dev; its
# submounts such as /dev/shm are left out). Sets SYSLOG_PID and
# SYSLOG_AUTH_LOG. Returns 1 with the reason on stderr when it fails.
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
  syslog_wait=0
  until [ -S "$syslog_dir/log.sock" ]; do
    syslog_wait=$((syslog_wait + 1))
    if ! kill -0 "$SYSLOG_PID" 2>/dev/null || [ "$syslog_wait" -ge 100 ]; then
      echo "rsyslogd did not start:" >&2
      cat "$syslog_dir/rsyslogd.out" >&2
      syslog_stop
      return 1
    fi
    sleep 0.1
  done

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

# syslog_stop: stops the rsyslogd that syslog_start started, if it runs,
# and gives this namespace its /dev back.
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
# auth log, by sending one more and waiting for that.
syslog_sync () {
  syslog_marker="sync-$$-$(date +%s%N)"
  logger -p authpriv.notice -t syslog-sync "$syslog_marker"
  syslog_wait_for 1 "$syslog_marker"
}

# syslog_wait_for COUNT PATTERN [FROM]: waits up to 5 s until the auth log
# (past its first FROM bytes) holds COUNT lines with the fixed text PATTERN
# (rsyslogd writes asynchronously).
syslog_wait_for () {
  syslog_try=0
  while [ "$(tail -c +$((${3:-0} + 1)) "$SYSLOG_AUTH_LOG" | grep -cF -- "$2")" -lt "$1" ] &&
    [ "$syslog_try" -lt 50 ]; do
    syslog_try=$((syslog_try + 1))
    sleep 0.1
  done
}
