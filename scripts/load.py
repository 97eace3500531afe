#!/usr/bin/env python3
"""Load and fault run of the stream handler behind lighttpd.

Drives many streaming sessions at once through a lighttpd of its own on
127.0.0.1 while it injects faults (clients that leave or stall, handlers
sent SIGTERM or SIGKILL, the audio file churned, a graceful restart of
lighttpd, a storm of bad requests), then checks every record the handlers
left and prints the run's figures. Exit status 0 when every check holds.

scripts/load prepares the machine and calls this; see its usage there.
"""

import argparse
import base64
import hashlib
import os
import random
import re
import secrets
import select
import signal
import socket
import subprocess
import sys
import threading
import time

clock = time.monotonic

# What the handler writes, as the checks read it.
ACCESS_RE = re.compile(
    r"stream-handler\[(\d+)\]: HTTP (\S+) session (created|terminated) from ([0-9.]+):(\d+)$")
AUDIT_RE = re.compile(
    r'^audit 6: user=(-|"[^"]*") remote=(-|"[^"]*") port=(\d+) event="([^"]*)" details="([^"]*)"$')
SESSION_DETAILS_RE = re.compile(r"^Id:(\d+),Proto:HTTP,Media:([A-Z+]*),UserAgent:(.*)$")
# One line per audio setting a running session applied.
APPLIED_RE = re.compile(r"^<6>Session (\d+): (audio (?:on|off), volume -?\d+)$")
EBML_MAGIC = b"\x1a\x45\xdf\xa3"
CLUSTER_ID = b"\x1f\x43\xb6\x75"
USER_AGENT = "tarven-load/1"


# ---------------------------------------------------------------- settings

def parse_args(argv):
    p = argparse.ArgumentParser(prog="scripts/load", description=__doc__.split("\n\n")[0])
    p.add_argument("--long", action="store_true", help="the long form: 10 minutes")
    p.add_argument("--seed", type=int, help="replay the run of this seed")
    p.add_argument("--concurrency", type=int, help="clients at once (default 6)")
    p.add_argument("--sessions", type=int, help="most sessions in all")
    p.add_argument("--seconds", type=int, help="how long clients start sessions")
    p.add_argument("--big-stalls", action="store_true",
                   help="every third stalled reader gets a 1280x720 stream at 25 fps")
    p.add_argument("--handler", default="build-load/handler/stream-handler",
                   help="another build of the handler")
    p.add_argument("--keep", action="store_true", help="keep the run's files")
    p.add_argument("--lighttpd-pid", type=int, required=True)
    p.add_argument("--url", required=True, help="where lighttpd serves")
    p.add_argument("--user", required=True, help="USER:PASSWORD allowed to watch")
    p.add_argument("--conf-dir", required=True, help="the handler's audio.conf and static.conf")
    p.add_argument("--run-dir", required=True, help="lighttpd's logs and the audit records")
    p.add_argument("--sessions-dir", required=True, help="the handler's folder of session files")
    p.add_argument("--auth-log", required=True, help="where rsyslog writes authpriv lines")
    args = p.parse_args(argv)
    long_form = args.long
    args.seed = args.seed if args.seed is not None else secrets.randbelow(2**31)
    args.concurrency = args.concurrency or 6
    args.seconds = args.seconds or (600 if long_form else 45)
    args.sessions = args.sessions or args.seconds * args.concurrency
    args.kills = 10 if long_form else 3
    args.kill_spacing = 60 if long_form else 15
    args.bad_requests = args.seconds * 6
    return args


class Session:
    """One client's request and what it saw."""

    def __init__(self, index, kind, rng):
        self.index = index
        self.kind = kind
        self.id = 1000 + index
        # A stalled reader's stream outlasts lighttpd's write timeout.
        self.duration = 20 if kind == "stall" else rng.choice((2, 3, 4))
        self.audio = rng.random() < 0.85
        self.rng = rng
        self.port = None
        self.status = None
        self.t_send = self.t_status = self.t_media = self.t_end = None
        self.media_bytes = 0
        self.clean_end = False
        self.error = None
        self.signal_time = None
        self.handler_pid = None  # of a handler the run signalled
        self.lag = None          # worst wall-clock lead over the media time
        self.big = False         # a stream that fills the buffers before the client

    def query(self):
        size = "resolution=1280x720&fps=25/1" if self.big else "resolution=160x120&fps=10/1"
        return ("%s&audio=%s&mode=live&id=%d&duration=%d"
                % (size, "yes" if self.audio else "no", self.id, self.duration))


# ---------------------------------------------------------------- watching

class Tail:
    """Lines appended to a file, each with the window in which it was
    written: after the start of the last read that did not see it and
    before the end of the read that did."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.partial_since = None
        self.last_read = clock()
        self.lines = []

    def poll(self):
        start = clock()
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            data = b""
        end = clock()
        if data:
            self.offset += len(data)
            since = self.partial_since if self.partial else self.last_read
            chunks = (self.partial + data).split(b"\n")
            self.partial = chunks.pop()
            for chunk in chunks:
                self.lines.append((since, end, chunk.decode("utf-8", "replace")))
                since = self.last_read
            self.partial_since = since
        self.last_read = start


class Handler:
    def __init__(self, pid, pidfd, port, query, seen):
        self.pid, self.pidfd, self.port, self.query = pid, pidfd, port, query
        self.seen = seen
        self.exited = None


def cgi_environment(pid):
    """The environment of a CGI program that lighttpd started, or None."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
    except OSError:
        return None
    return env if b"REMOTE_PORT" in env else None


class Monitor(threading.Thread):
    """Every few milliseconds: new lines of the logs, new handler processes
    among lighttpd's children (read from /proc, with their CGI variables)
    and the exits of known ones (through pidfds, so a signal never reaches
    a reused PID)."""

    def __init__(self, lighttpd_pid, tails):
        super().__init__(daemon=True)
        self.lighttpd_pid = lighttpd_pid
        self.tails = tails
        self.handlers = []     # every handler seen
        self.live = {}         # pid -> running Handler
        self.by_port = {}      # port -> running Handler
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.poller = select.poll()
        self.by_fd = {}

    def run(self):
        while not self.stopping.is_set():
            self.scan_children()
            for fd, _ in self.poller.poll(5):
                self.reap(fd)
            for tail in self.tails:
                tail.poll()
        for tail in self.tails:
            tail.poll()

    def children(self):
        pids = []
        try:
            for task in os.listdir("/proc/%d/task" % self.lighttpd_pid):
                with open("/proc/%d/task/%s/children" % (self.lighttpd_pid, task)) as f:
                    pids += [int(x) for x in f.read().split()]
        except OSError:
            pass
        return pids

    def scan_children(self):
        for pid in self.children():
            if pid in self.live:
                continue
            try:
                pidfd = os.pidfd_open(pid)
            except OSError:
                continue
            env = cgi_environment(pid)
            if env is None:
                # Before its exec a child is still lighttpd: look again later.
                os.close(pidfd)
                continue
            handler = Handler(pid, pidfd, int(env.get(b"REMOTE_PORT", b"0")),
                              env.get(b"QUERY_STRING", b"").decode("utf-8", "replace"), clock())
            with self.lock:
                self.handlers.append(handler)
                self.live[pid] = handler
                self.by_port[handler.port] = handler
            self.by_fd[pidfd] = handler
            self.poller.register(pidfd, select.POLLIN)

    def reap(self, fd):
        handler = self.by_fd.pop(fd)
        handler.exited = clock()
        self.poller.unregister(fd)
        with self.lock:
            del self.live[handler.pid]
            if self.by_port.get(handler.port) is handler:
                del self.by_port[handler.port]
            os.close(fd)
            handler.pidfd = None

    def handler_of(self, port, wait=2.0):
        deadline = clock() + wait
        while clock() < deadline:
            with self.lock:
                handler = self.by_port.get(port)
            if handler is not None:
                return handler
            time.sleep(0.01)
        return None

    def signal(self, handler, signum):
        """Signals a handler that is still running; False when it is gone."""
        with self.lock:
            if handler.pidfd is None:
                return False
            try:
                signal.pidfd_send_signal(handler.pidfd, signum)
                return True
            except ProcessLookupError:
                return False

    def live_handlers(self):
        with self.lock:
            return list(self.live.values())

    def stop(self):
        self.stopping.set()
        self.join()


# ---------------------------------------------------------------- HTTP

class Auth:
    """Digest credentials for lighttpd's mod_auth. A nonce is fetched once
    and reused with a rising nonce count until lighttpd refuses it."""

    def __init__(self, user, password, port):
        self.user, self.password, self.port = user, password, port
        self.lock = threading.Lock()
        self.challenge = None
        self.count = 0

    def header(self, uri, password=None):
        password = self.password if password is None else password
        with self.lock:
            if self.challenge is None:
                self.challenge = fetch_challenge(self.port)
            self.count += 1
            count, c = self.count, self.challenge
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
        ha1 = md5("%s:%s:%s" % (self.user, c["realm"], password))
        ha2 = md5("GET:" + uri)
        nc, cnonce = "%08x" % count, secrets.token_hex(8)
        response = md5("%s:%s:%s:%s:auth:%s" % (ha1, c["nonce"], nc, cnonce, ha2))
        fields = ['username="%s"' % self.user, 'realm="%s"' % c["realm"],
                  'nonce="%s"' % c["nonce"], 'uri="%s"' % uri, "algorithm=MD5",
                  "qop=auth", "nc=" + nc, 'cnonce="%s"' % cnonce, 'response="%s"' % response]
        if "opaque" in c:
            fields.append('opaque="%s"' % c["opaque"])
        return "Digest " + ", ".join(fields)

    def refused(self):
        with self.lock:
            self.challenge = None


def fetch_challenge(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        sock.sendall(request_bytes(port, "/stream", None))
        status, headers, _ = Reader(sock).head()
    finally:
        sock.close()
    value = headers.get("www-authenticate", "")
    if status != 401 or not value.startswith("Digest "):
        raise RuntimeError("no digest challenge from lighttpd (status %s)" % status)
    return dict(re.findall(r'(\w+)="?([^",]*)"?', value[len("Digest "):]))


def request_bytes(port, path, authorization):
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\n" % (path, port, USER_AGENT)
    if authorization is not None:
        head += "Authorization: %s\r\n" % authorization
    return (head + "Connection: close\r\n\r\n").encode("latin-1")


class Reader:
    """An HTTP/1.1 response read from a socket: the head, then the body
    piece by piece, chunked or up to the close."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.chunked = False
        self.clean_end = False

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 65536:
                raise ValueError("response head too long")
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        self.chunked = headers.get("transfer-encoding", "").lower() == "chunked"
        return status, headers, self.buf

    def pieces(self):
        """Yields the body's bytes as they come; EOFError when the
        connection ends before a chunked body does."""
        if not self.chunked:
            if self.buf:
                yield self.buf
            while True:
                data = self.sock.recv(65536)
                if not data:
                    self.clean_end = True
                    return
                yield data
        while True:
            while b"\r\n" not in self.buf:
                self.fill()
            size_line, self.buf = self.buf.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                self.clean_end = True
                return
            while size > 0:
                if not self.buf:
                    self.fill()
                piece, self.buf = self.buf[:size], self.buf[size:]
                size -= len(piece)
                yield piece
            while len(self.buf) < 2:
                self.fill()
            self.buf = self.buf[2:]


class ClusterClock:
    """Follows the WebM cluster timecodes in a stream, to tell whether it
    keeps real time: the lead of the wall clock over the media time must
    not grow."""

    def __init__(self):
        self.tail = b""
        self.first_lead = None
        self.worst = 0.0

    def feed(self, data, since_first_byte):
        buf = self.tail + data
        at = buf.find(CLUSTER_ID)
        while at >= 0:
            timecode = cluster_timecode(buf, at + 4)
            if timecode is not None:
                lead = since_first_byte - timecode / 1000.0
                if self.first_lead is None:
                    self.first_lead = lead
                self.worst = max(self.worst, lead - self.first_lead)
            at = buf.find(CLUSTER_ID, at + 1)
        self.tail = buf[-24:]


def cluster_timecode(buf, at):
    """The Timecode element right after a cluster's size, or None."""
    if at >= len(buf):
        return None
    first = buf[at]
    size_len = 9 - first.bit_length() if first else 9
    at += size_len
    if size_len > 8 or at + 2 > len(buf) or buf[at] != 0xE7:
        return None
    length = buf[at + 1] & 0x7F
    if not 1 <= length <= 8 or buf[at + 1] & 0x80 == 0 or at + 2 + length > len(buf):
        return None
    return int.from_bytes(buf[at + 2:at + 2 + length], "big")


# ---------------------------------------------------------------- clients

KINDS = (("full", 55), ("cut-early", 8), ("cut-mid", 14), ("stall", 5), ("term", 10))
STALL_HOLD = 32.0      # a stalled reader holds its socket this long, reading nothing:
                       # past a 20 s stream, its 5 s drain and the 5 s stop deadline
HANDLER_GRACE = 10.0   # a handler ends this long past its duration at the latest


class Run:
    """What the clients and the fault threads share."""

    def __init__(self, args, port, monitor):
        self.args = args
        self.port = port
        self.monitor = monitor
        user, _, password = args.user.partition(":")
        self.user = user
        self.auth = Auth(user, password, port)
        self.rng = random.Random(args.seed)
        self.lock = threading.Lock()
        self.sessions = []
        self.kills_done = 0
        self.kill_at = 10            # the index from which the next kill is due
        self.kill_running = False
        self.stalls = 0
        self.t0 = clock()
        self.stop_at = self.t0 + args.seconds
        self.restart = None          # [signalled, serving again]
        self.problems = []

    def next_session(self):
        """The next session to run, or None when the run is over. Kinds are
        drawn in index order from the seed, so a seed replays them."""
        with self.lock:
            if clock() >= self.stop_at or len(self.sessions) >= self.args.sessions:
                return None
            index = len(self.sessions)
            kind = self.rng.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
            if (not self.kill_running and self.kills_done < self.args.kills
                    and index >= self.kill_at):
                kind = "kill"
                self.kill_running = True
            session = Session(index, kind, random.Random("%d:%d" % (self.args.seed, index)))
            if kind == "stall" and self.args.big_stalls:
                # A stream large enough to fill lighttpd's buffers and the
                # pipe, so that it blocks the handler's pipeline.
                session.big = self.stalls % 3 == 0
                self.stalls += 1
            self.sessions.append(session)
            return session

    def session_done(self, s):
        """A few kills, spread over the run: one that did not happen (the
        session was refused, or ended first) is due again at once."""
        if s.kind != "kill":
            return
        with self.lock:
            self.kill_running = False
            if s.handler_pid is not None:
                self.kills_done += 1
                self.kill_at = s.index + self.args.kill_spacing
            else:
                s.kind = "full"   # nothing was killed: an ordinary session

    def restarting(self, at=None):
        """Whether lighttpd was restarting at that moment; a request sent
        just before the signal may wait in the backlog too."""
        at = clock() if at is None else at
        r = self.restart
        return r is not None and r[0] <= at + 0.5 and (r[1] is None or at <= r[1] + 2.0)

    def problem(self, text):
        with self.lock:
            self.problems.append(text)


def open_socket(run, rcvbuf=None):
    """A connection to lighttpd; while it restarts, refused connections are
    retried for a bounded time."""
    deadline = clock() + 30
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        # Long enough for a request queued behind a graceful restart.
        sock.settimeout(30)
        try:
            sock.connect(("127.0.0.1", run.port))
            return sock
        except OSError:
            sock.close()
            if not run.restarting() or clock() > deadline:
                raise
            time.sleep(0.05)


def close_socket(sock, reset):
    if reset:
        # An abortive close: the peer sees a reset, not an orderly end.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    sock.close()


def run_session(run, s):
    rng = s.rng
    for attempt in range(3):
        sock = open_socket(run, 4096 if s.kind == "stall" else None)
        try:
            s.port = sock.getsockname()[1]
            uri = "/stream?" + s.query()
            s.t_send = clock()
            sock.sendall(request_bytes(run.port, uri, run.auth.header(uri)))
            if s.kind == "cut-early":
                time.sleep(rng.uniform(0, 0.3))
                close_socket(sock, rng.random() < 0.5)
                sock = None
                s.t_end = clock()
                return
            reader = Reader(sock)
            s.status, _, _ = reader.head()
            s.t_status = clock()
            if s.status == 401 and attempt < 2:
                # A digest nonce from before a restart: fetch a new one.
                run.auth.refused()
                continue
            if s.status == 200:
                read_stream(run, s, sock, reader)
            s.t_end = clock()
            return
        except (OSError, EOFError, ValueError) as e:
            s.error = "%s: %s" % (type(e).__name__, e)
            s.t_end = clock()
            return
        finally:
            if sock is not None:
                sock.close()


def read_stream(run, s, sock, reader):
    rng = s.rng
    cut_at = rng.uniform(0.2, s.duration - 0.2)
    signal_at = rng.uniform(0.3, s.duration - 0.5)
    cc = ClusterClock()
    first = b""
    for piece in reader.pieces():
        now = clock()
        if s.t_media is None:
            s.t_media = now
        if len(first) < 4:
            first += piece[:4]
            if len(first) >= 4 and not first.startswith(EBML_MAGIC):
                s.error = "the body does not start as a WebM stream"
                return
        s.media_bytes += len(piece)
        cc.feed(piece, now - s.t_media)
        s.lag = cc.worst
        since = now - s.t_media
        if since > s.duration + HANDLER_GRACE:
            s.error = "the stream did not end after %d s" % s.duration
            return
        if s.kind == "cut-mid" and since >= cut_at:
            close_socket(sock, rng.random() < 0.5)
            return
        if s.kind == "stall":
            # Stop reading; the socket's small receive buffer fills at once.
            s.signal_time = clock()
            time.sleep(STALL_HOLD)
            return
        if s.kind in ("term", "kill") and s.signal_time is None and since >= signal_at:
            handler = run.monitor.handler_of(s.port)
            sig = signal.SIGTERM if s.kind == "term" else signal.SIGKILL
            if handler is not None and run.monitor.signal(handler, sig):
                s.handler_pid = handler.pid
            elif s.kind == "term":
                s.kind = "full"   # it ended first: an ordinary session
            s.signal_time = clock()
    s.clean_end = reader.clean_end


def client_loop(run):
    while True:
        s = run.next_session()
        if s is None:
            return
        run_session(run, s)
        run.session_done(s)
        if s.status is not None and s.status >= 500:
            # Refused while the audio file is unreadable: not at once again.
            time.sleep(0.2)


# ---------------------------------------------------------------- faults

class Version:
    """One good audio configuration. Enabled follows from the volume, so a
    mix of two versions' keys shows as a pair that was never written."""

    def __init__(self, index, volume, codec):
        self.index, self.volume, self.codec = index, volume, codec
        self.enabled = volume % 3 != 0
        self.t_started = self.t_written = None

    def text(self):
        return "[audio]\nenabled=%s\nvolume=%d\ncodec=%s\n" % (
            "true" if self.enabled else "false", self.volume, self.codec)

    def applied_text(self):
        return "audio %s, volume %d" % ("on" if self.enabled else "off", self.volume)


def malformed_texts(codec):
    """Files that must change nothing. Volumes below 10 appear only here."""
    c = codec.encode()
    return [
        b"[audio]\nenabled=true\nvolume=3\ncodec=" + c + b"\nnot a key file line\n",
        b"[audio\nenabled=false\nvolume=4\ncodec=" + c + b"\n",
        b"[audio]\nenabled=false\nvolume=loud\ncodec=" + c + b"\n",
        b"",
        b"[audio]\nenabled=true\ncodec=" + c + b"\n",
        b"[audio]\nenabled=false\nvolume=6\xff\ncodec=" + c + b"\n",
        b"\x00\x01\x02 binary \xff\n",
        b"[video]\nwidth=1\nvolume=7\n",
        b"[audio]\nenabled=true\nvolume=8\n" + b"[audio]x" * 3,
    ]


class Churn(threading.Thread):
    """Rewrites the audio file in bursts of up to twenty writes a second,
    each ended by a good version, with quiet seconds between: atomic
    replacements, rewrites in place, malformed files, deletions and
    restores."""

    def __init__(self, run, path, codec):
        super().__init__(daemon=True)
        self.run_, self.path, self.codec = run, path, codec
        self.rng = random.Random("%d:churn" % run.args.seed)
        self.tmp = os.path.join(os.path.dirname(path), ".audio.conf.new")
        self.versions = []
        self.malformed = []     # (start, end) of each malformed write
        self.unreadable = []    # (start, end): no good file was in place
        self.bad_since = None
        self.bursts = []        # (final version, end of the quiet after it)
        self.writes = 0
        self.stopping = threading.Event()
        self.write_version(atomic=True)

    def new_version(self):
        index = len(self.versions)
        volume = 10 + (index * 37) % 90
        if volume == 80:
            volume = 81
        v = Version(index, volume, self.codec)
        self.versions.append(v)
        return v

    def put(self, data, atomic):
        if atomic:
            with open(self.tmp, "wb") as f:
                f.write(data)
            os.rename(self.tmp, self.path)
        else:
            with open(self.path, "wb") as f:
                f.write(data)
        self.writes += 1

    def write_version(self, atomic):
        v = self.new_version()
        v.t_started = clock()
        self.put(v.text().encode(), atomic)
        v.t_written = clock()
        if self.bad_since is not None:
            self.unreadable.append((self.bad_since, v.t_written))
            self.bad_since = None
        elif not atomic:
            # Truncated, then written: for a moment the file is empty.
            self.unreadable.append((v.t_started, v.t_written))
        return v

    def unreadable_during(self, start, end):
        return any(a <= end and b >= start for a, b in self.unreadable)

    def burst(self):
        rng = self.rng
        for _ in range(rng.randint(8, 30)):
            op = rng.random()
            if op < 0.4:
                self.write_version(atomic=True)
            elif op < 0.6:
                self.write_version(atomic=False)
            elif op < 0.85:
                start = clock()
                self.bad_since = self.bad_since or start
                self.put(rng.choice(malformed_texts(self.codec)), rng.random() < 0.5)
                self.malformed.append((start, clock()))
            else:
                self.bad_since = self.bad_since or clock()
                os.unlink(self.path)
                self.writes += 1
                time.sleep(rng.uniform(0.02, 0.3))
                self.write_version(atomic=True)
            if self.stopping.wait(0.05):
                break
        return self.write_version(atomic=True)

    def run(self):
        limit = self.run_.args.seconds * 25
        while not self.stopping.wait(self.rng.uniform(1.0, 2.0)) and self.writes < limit:
            final = self.burst()
            quiet = self.rng.uniform(2.5, 5.0)
            self.bursts.append((final, clock() + quiet))
            if self.stopping.wait(quiet):
                break

    def stop(self):
        self.stopping.set()
        self.join()


def bad_request(rng):
    """A seeded bad request: (what, query, credentials), where credentials
    is 'good', 'none', 'wrong' or 'garbage'."""
    if rng.random() < 0.05:
        # The recordings folder of the run is empty.
        return "no such recording", "mode=playback&id=%d" % rng.randint(0, 99), "good"
    if rng.random() < 0.25:
        what = rng.choice(("none", "wrong", "garbage"))
        return "credentials " + what, "resolution=160x120&fps=10&mode=live&id=%d" % rng.randint(0, 999), what
    bad = rng.choice([
        "fps=0/1", "fps=-1", "fps=fast", "fps=1/0", "fps=1000", "fps=" + "9" * 40,
        "resolution=0x120", "resolution=160", "resolution=99999x99999", "resolution=160x120x2",
        "resolution=-160x120", "duration=100000", "duration=-1", "duration=soon",
        "mode=bogus", "mode=LIVE", "mode=" + "a" * rng.randint(100, 4000),
        "audio=maybe", "id=-1", "id=99999999999", "id=%zz", "id=%", "mode=%e2%82",
        "&&=&", "%ff%fe=%00", "fps=10&fps=x",
    ])
    parts = [bad]
    for good in ("resolution=160x120", "fps=10/1", "mode=live", "audio=no", "duration=2"):
        # Of an option given twice the last one counts: never the bad one's.
        if not bad.startswith(good.split("=")[0] + "=") and rng.random() < 0.3:
            parts.append(good)
    if rng.random() < 0.3:
        parts.append("colour=%d" % rng.randint(0, 9))
    rng.shuffle(parts)
    return "bad option " + bad[:20], "&".join(parts), "good"


class Storm(threading.Thread):
    """Bursts of bad requests, each of which must get its 4xx and leave no
    record."""

    def __init__(self, run):
        super().__init__(daemon=True)
        self.run_ = run
        self.rng = random.Random("%d:storm" % run.args.seed)
        self.sent = []          # (what, query, status, port, sent, answered)
        self.stopping = threading.Event()

    def send(self, what, query, credentials):
        run = self.run_
        uri = "/stream?" + query
        auth = {"good": lambda: run.auth.header(uri),
                "wrong": lambda: run.auth.header(uri, password="not-" + secrets.token_hex(4)),
                "garbage": lambda: "Digest " + "x" * self.rng.randint(1, 300),
                "none": lambda: None}[credentials]()
        status, port, sent = None, None, clock()
        try:
            sock = open_socket(run)
            try:
                port = sock.getsockname()[1]
                sock.sendall(request_bytes(run.port, uri, auth))
                status = Reader(sock).head()[0]
            finally:
                sock.close()
        except (OSError, EOFError, ValueError) as e:
            status = "%s: %s" % (type(e).__name__, e)
        self.sent.append((what, query, status, port, sent, clock()))

    def run(self):
        while len(self.sent) < self.run_.args.bad_requests:
            if self.stopping.wait(self.rng.uniform(0.5, 3.0)):
                return
            for _ in range(self.rng.randint(5, 40)):
                if len(self.sent) >= self.run_.args.bad_requests or self.stopping.is_set():
                    return
                self.send(*bad_request(self.rng))

    def stop(self):
        self.stopping.set()
        self.join()


def restart_lighttpd(run, lighttpd_pid):
    """A graceful restart (SIGUSR1), then waits until lighttpd serves
    again; the window is kept so that refused connections in it are
    told from real failures."""
    run.restart = [clock(), None]
    os.kill(lighttpd_pid, signal.SIGUSR1)
    deadline = clock() + 60
    while clock() < deadline:
        try:
            # Any answer to a request: a listening socket alone may only
            # queue connections.
            with socket.create_connection(("127.0.0.1", run.port), timeout=1) as sock:
                sock.sendall(request_bytes(run.port, "/", None))
                Reader(sock).head()
            if clock() - run.restart[0] > 0.1:
                run.restart[1] = clock()
                return
        except (OSError, EOFError, ValueError):
            pass
        time.sleep(0.05)
    run.problem("lighttpd did not serve again within 60 s of its graceful restart")


# ---------------------------------------------------------------- checks

REACH_LIMIT = 2.0   # a change must reach every running stream within this


class Record:
    def __init__(self, n, t0, t1, m):
        self.n, self.t0, self.t1 = n, t0, t1
        unquote = lambda text: None if text == "-" else text[1:-1]
        self.user, self.remote = unquote(m[1]), unquote(m[2])
        self.port, self.event, self.details = int(m[3]), m[4], m[5]


def parse_audit(lines, problems):
    records = []
    for n, (t0, t1, text) in enumerate(lines):
        m = AUDIT_RE.match(text)
        if m is None:
            problems.append("unreadable audit record: %r" % text)
        else:
            records.append(Record(n, t0, t1, m))
    return records


def parse_access(lines):
    """(pid, port) -> ['created', 'terminated', ...] in the order received."""
    lines_by = {}
    for _, _, text in lines:
        m = ACCESS_RE.search(text)
        if m:
            lines_by.setdefault((int(m[1]), int(m[5])), []).append((m[3], m[2], m[4]))
    return lines_by


def handler_of_session(monitor):
    by_id = {}
    for h in monitor.handlers:
        m = re.search(r"(?:^|&)id=(\d+)(?:&|$)", h.query)
        if m:
            by_id.setdefault(int(m[1]), h)
    return by_id


def check_records(run, audit, access, handlers, problems):
    """Each session's audit and access records, exactly once and in order.
    Returns how many records were matched."""
    sessions_by_id = {}
    for r in audit:
        m = SESSION_DETAILS_RE.match(r.details)
        if r.event in ("Started streaming", "Stopped streaming"):
            if m is None:
                problems.append("audit record with unexpected details: %s" % r.details)
                continue
            sessions_by_id.setdefault(int(m[1]), []).append((r, m))
    matched = 0
    full = ["Started streaming", "Stopped streaming"]
    for s in run.sessions:
        maybe = s.status is None and s.port is not None
        if s.status != 200 and not maybe:
            continue
        got = sessions_by_id.pop(s.id, [])
        events = [r.event for r, _ in got]
        allowed = [full] + ([[]] if maybe else []) + ([full[:1]] if s.kind == "kill" else [])
        if events not in allowed:
            problems.append("session %d (%s, port %s): audit events %s" % (s.id, s.kind, s.port, events))
        media = "AUDIO+VIDEO" if s.audio else "VIDEO"
        for r, m in got:
            if (r.user, r.remote, r.port, m[2], m[3]) != (run.user, "127.0.0.1", s.port, media, USER_AGENT):
                problems.append("session %d: audit record of another session: user=%s remote=%s port=%d details=%s"
                                % (s.id, r.user, r.remote, r.port, r.details))
        h = handlers.get(s.id)
        if h is not None:
            key = (h.pid, s.port)
        else:
            # A handler that ended within a few milliseconds may have gone
            # unseen: its lines are then told by the port alone.
            keys = [k for k in access if k[1] == s.port]
            if len(keys) > 1 or keys and s.status == 200:
                problems.append("session %d: its handler was never seen; lines of pids %s on its port"
                                % (s.id, [k[0] for k in keys]))
                continue
            key = keys[0] if keys else None
        lines = access.pop(key, [])
        kinds = [k for k, _, _ in lines]
        allowed = [["created", "terminated"]] + ([[]] if maybe else []) + (
            [["created"]] if s.kind == "kill" else [])
        if kinds not in allowed:
            problems.append("session %d (%s, port %d, pid %s): access lines %s"
                            % (s.id, s.kind, s.port, key and key[0], kinds))
        if events and not kinds or kinds and not events:
            problems.append("session %d: audit events %s but access lines %s" % (s.id, events, kinds))
        matched += len(got) + len(lines)
    for sid, got in sessions_by_id.items():
        problems.append("audit records of no session that started: id %d: %s"
                        % (sid, [r.event for r, _ in got]))
    for (pid, port), lines in access.items():
        problems.append("access lines of no session that started: pid %d port %d: %s"
                        % (pid, port, [k for k, _, _ in lines]))
    return matched


def session_intervals(run, handlers):
    """When each session's handler may have run: from the request to the
    exit seen through its pidfd (None: still running)."""
    out = []
    for s in run.sessions:
        h = handlers.get(s.id)
        if s.t_send is None or s.status not in (None, 200):
            continue
        if h is not None:
            out.append((s.t_send, h.exited))
        else:
            # Unseen (a client that left at once): the client's own end,
            # with room for the handler to notice.
            out.append((s.t_send, None if s.t_end is None else s.t_end + 2.0))
    return out


def check_active_counts(run, audit, handlers, problems):
    """The count never exceeds the handlers that may have been running in
    the window in which its record was written."""
    intervals = session_intervals(run, handlers)
    counts = [r for r in audit if r.event == "Number of current active streams"]
    for r in counts:
        if not re.fullmatch(r"\d+", r.details):
            problems.append("active-stream count %r" % r.details)
            continue
        value = int(r.details)
        bound = sum(1 for start, end in intervals if start <= r.t1 and (end is None or end >= r.t0))
        if value > bound:
            problems.append("active-stream count %d while at most %d sessions ran (record %d)"
                            % (value, bound, r.n))
    return counts


def check_settings(run, churn, applied, handlers, problems):
    """Every applied setting is a version that was written, never a mix, a
    default or a malformed file's, and a session never goes back to an
    older one. Returns the reload latencies."""
    by_text = {}
    for v in churn.versions:
        by_text.setdefault(v.applied_text(), []).append(v)
    sessions = {s.id: s for s in run.sessions}
    last = {}
    seen = {}           # session id -> [(version index, when seen)]
    measured = set()
    latencies = []
    for t0, t1, sid, text in applied:
        s = sessions.get(sid)
        candidates = [v for v in by_text.get(text, []) if v.t_started <= t1]
        if s is None or not candidates:
            problems.append("session %s applied settings that were never written: %s" % (sid, text))
            continue
        v = candidates[-1]
        if v.index < last.get(sid, -1):
            problems.append("session %d went back from version %d to %d (%s)"
                            % (sid, last[sid], v.index, text))
        last[sid] = v.index
        seen.setdefault(sid, []).append((v.index, t1))
        if s.t_media is not None and v.t_started > s.t_media and (sid, v.index) not in measured:
            latencies.append(t1 - v.t_written)
            measured.add((sid, v.index))
    for final, _ in churn.bursts:
        due = final.t_written + REACH_LIMIT
        for s in run.sessions:
            h = handlers.get(s.id)
            if (not s.audio or s.t_media is None or s.t_media >= final.t_started or h is None
                    or h.exited is None or h.exited <= due + 0.5
                    or s.signal_time is not None and s.signal_time <= due):
                continue
            if not any(index >= final.index and t <= due for index, t in seen.get(s.id, [])):
                problems.append("session %d did not apply version %d within %.0f s"
                                % (s.id, final.index, REACH_LIMIT))
    return latencies


def check_sessions(run, churn, handlers, problems):
    """Statuses, stream ends and handler lifetimes. A 500 is the run's own
    doing when the handler started while no good audio file was there."""
    for s in run.sessions:
        during_restart = s.t_send is None or run.restarting(s.t_send)
        if s.status == 500 and churn.unreadable_during(s.t_send - 0.05, s.t_status + 0.05):
            s.kind = "refused"
            continue
        if s.error and not (during_restart and s.status is None):
            if s.kind != "kill":
                problems.append("session %d (%s): %s" % (s.id, s.kind, s.error))
        if s.status is not None and s.status != 200 and not (during_restart and s.status == 503):
            problems.append("session %d (%s): HTTP %d" % (s.id, s.kind, s.status))
        h = handlers.get(s.id)
        if s.status == 200 and s.t_media is None:
            problems.append("session %d (%s): HTTP 200 and no media" % (s.id, s.kind))
        elif s.status == 200 and s.kind == "full":
            length = s.t_end - s.t_media
            if not s.clean_end or not s.duration - 0.5 <= length <= s.duration + HANDLER_GRACE:
                problems.append("session %d: a full session of %d s ended after %.1f s (%s)"
                                % (s.id, s.duration, length, "clean" if s.clean_end else "cut"))
        if s.kind == "stall" and s.status == 200:
            if h is None or h.exited is None or h.exited >= s.t_end:
                problems.append("session %d: a stalled reader held its handler until it let go" % s.id)
        elif s.signal_time is not None and s.t_end - s.signal_time > 5:
            problems.append("session %d: the stream went on %.1f s after %s"
                            % (s.id, s.t_end - s.signal_time, s.kind))
        if h is not None and h.exited is not None and h.exited - h.seen > s.duration + HANDLER_GRACE:
            problems.append("session %d (%s): its handler ran %.1f s for a %d s stream"
                            % (s.id, s.kind, h.exited - h.seen, s.duration))


def check_storm(run, storm, churn, problems):
    """Each bad request got its 4xx (or a 500 while the run had left no
    good audio file: the configuration is read before the request; or no
    answer in time while lighttpd restarted)."""
    for what, query, status, port, sent, answered in storm.sent:
        if status == 500 and churn.unreadable_during(sent - 0.05, answered + 0.05):
            continue
        if not isinstance(status, int) and (run.restarting(sent) or run.restarting(answered)):
            continue
        if not isinstance(status, int) or not 400 <= status < 500:
            problems.append("bad request (%s) %r: %s, not a 4xx" % (what, query[:80], status))


def check_leftovers(args, audit_path, names_before, problems):
    """No handler process, session file, temporary file or core dump."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            env = cgi_environment(int(entry))
            # This run's handlers are told by the audit file it gave them.
            if env is not None and env.get(b"ZQ_AUDIT_LOG_FILE") == audit_path.encode():
                problems.append("handler process %s still runs" % entry)
                os.kill(int(entry), signal.SIGKILL)
    left = os.listdir(args.sessions_dir)
    if left:
        problems.append("files left in the sessions folder: %s" % left)
    for folder, before in names_before.items():
        new = sorted(n for n in set(os.listdir(folder)) - before if not n.endswith(".log"))
        if new:
            problems.append("files left in %s: %s" % (folder, new))
    for folder in {os.path.dirname(os.path.realpath(args.handler)), os.path.dirname(args.run_dir)}:
        for root, _, files in os.walk(folder):
            cores = [f for f in files if f == "core" or f.startswith("core.")]
            if cores:
                problems.append("core dumps in %s: %s" % (root, cores))


def check_lighttpd_log(path, killed, problems):
    """lighttpd notes each CGI program that died of a signal: only the
    run's own SIGKILLs may appear."""
    with open(path, errors="replace") as f:
        for line in f:
            m = re.search(r"CGI pid (\d+) died with signal (\d+)", line)
            if m and not (int(m[2]) == signal.SIGKILL and int(m[1]) in killed):
                problems.append("a handler died of a signal: %s" % line.strip())


# ---------------------------------------------------------------- figures

def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))]


def ms(value):
    return "-" if value is None else "%.0f ms" % (value * 1000)


def real_time_concurrency(run):
    """The most sessions streaming at once while every one of them kept up
    with its media clock (its lead grew by less than a second)."""
    events = []
    for s in run.sessions:
        # A stalled reader takes nothing: it is not a stream kept up.
        if s.status == 200 and s.kind != "stall" and s.t_media is not None and s.t_end is not None:
            events.append((s.t_media, 1, s))
            events.append((s.t_end, -1, s))
    events.sort(key=lambda e: (e[0], e[1]))
    open_now, best, most = set(), 0, 0
    for _, step, s in events:
        if step > 0:
            open_now.add(s)
        else:
            open_now.discard(s)
        most = max(most, len(open_now))
        if all(x.lag is not None and x.lag < 1.0 for x in open_now):
            best = max(best, len(open_now))
    return best, most


def figures(run, churn, storm, records, counts, latencies, handlers):
    ok = [s for s in run.sessions if s.status == 200]
    # Requests sent while lighttpd restarts wait for it: left out.
    ttfb = [s.t_media - s.t_send for s in ok if s.t_media is not None and not run.restarting(s.t_send)]
    stalled = {big: [handlers[s.id].exited - s.signal_time for s in ok
                     if s.kind == "stall" and s.big == big and s.id in handlers
                     and handlers[s.id].exited and s.signal_time]
               for big in (False, True)}
    lags = [s.lag for s in ok if s.lag is not None]
    rates = [s.media_bytes / (s.t_end - s.t_media) for s in ok
             if s.kind == "full" and s.clean_end and s.t_media is not None and s.t_end > s.t_media]
    held, most = real_time_concurrency(run)
    kinds = lambda *names: sum(1 for s in ok if s.kind in names)
    rows = [
        ("seed", str(run.args.seed)),
        ("sessions started (HTTP 200)", str(len(ok))),
        ("  completed", str(sum(1 for s in ok if s.kind == "full" and s.clean_end))),
        ("  cut by the client", str(kinds("cut-early", "cut-mid"))),
        ("  stalled readers", str(kinds("stall"))),
        ("  handler sent SIGTERM", str(kinds("term"))),
        ("  handler sent SIGKILL", str(kinds("kill"))),
        ("clients that left before the answer", str(sum(1 for s in run.sessions if s.status is None))),
        ("HTTP 500 while the audio file was unreadable", str(sum(1 for s in run.sessions if s.kind == "refused"))),
        ("records checked", "%d session records, %d active-stream counts" % (records, len(counts))),
        ("bad requests sent (all 4xx)", str(len(storm.sent))),
        ("audio file writes", "%d (%d versions, %d malformed)"
         % (churn.writes, len(churn.versions), len(churn.malformed))),
        ("media received per stream", "median %.1f kB/s" % (percentile(rates, 50) / 1000 if rates else 0)),
        ("time to first media byte", "median %s, p99 %s" % (ms(percentile(ttfb, 50)), ms(percentile(ttfb, 99)))),
        ("reload latency (%d changes)" % len(latencies),
         "median %s, p99 %s" % (ms(percentile(latencies, 50)), ms(percentile(latencies, 99)))),
        ("largest concurrency in real time", "%d streams (most at once: %d; worst lag %s)"
         % (held, most, ms(max(lags) if lags else None))),
        ("stalled reader's handler ends (20 s stream)",
         "median %s after the client stopped reading (most %s)"
         % (ms(percentile(stalled[False], 50)), ms(max(stalled[False], default=None)))),
    ]
    if run.args.big_stalls:
        rows.append(("  the same, 1280x720 at 25 fps", "median %s (most %s)"
                     % (ms(percentile(stalled[True], 50)), ms(max(stalled[True], default=None)))))
    rows += [
        ("graceful restart of lighttpd", "%s until it served again"
         % (ms(run.restart[1] - run.restart[0]) if run.restart and run.restart[1] else "-")),
    ]
    width = max(len(name) for name, _ in rows)
    print("| %-*s | %s |" % (width, "figure", "value"))
    print("|%s|%s|" % ("-" * (width + 2), "-" * 8))
    for name, value in rows:
        print("| %-*s | %s |" % (width, name, value))


# ---------------------------------------------------------------- the run

def stop_lighttpd(pid, wait=10):
    """Stops lighttpd by its PID and waits until it is gone."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGTERM)
        if not select.select([pidfd], [], [], wait)[0]:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            select.select([pidfd], [], [], wait)
    except ProcessLookupError:
        pass
    finally:
        os.close(pidfd)


def wait_for_handlers(monitor, seconds):
    deadline = clock() + seconds
    while monitor.live_handlers() and clock() < deadline:
        time.sleep(0.05)
    return not monitor.live_handlers()


def syslog_sync(path, limit=15.0):
    """rsyslog writes behind the handlers: a line of our own, once it is
    in the file, comes after all of theirs."""
    marker = "load-sync-%s" % secrets.token_hex(8)
    subprocess.run(["logger", "-p", "authpriv.notice", "-t", "tarven-load", marker], check=True)
    deadline = clock() + limit
    while clock() < deadline:
        with open(path, errors="replace") as f:
            if marker in f.read():
                return True
        time.sleep(0.1)
    return False


def drive(args, run, churn, storm):
    """The load itself: clients, the audio file's churn, the storm and one
    graceful restart, all bounded; then one lone session to read the
    count from."""
    clients = [threading.Thread(target=client_loop, args=(run,), daemon=True)
               for _ in range(args.concurrency)]
    for t in clients + [churn, storm]:
        t.start()
    restart_at = run.t0 + args.seconds * 0.45
    while clock() < restart_at:
        time.sleep(0.1)
    restart_lighttpd(run, args.lighttpd_pid)
    bound = run.stop_at + 30 + STALL_HOLD + HANDLER_GRACE
    for t in clients:
        t.join(max(0, bound - clock()))
        if t.is_alive():
            run.problem("a client did not end in time")
    storm.stop()
    churn.stop()
    if not wait_for_handlers(run.monitor, HANDLER_GRACE):
        run.problem("handlers still running after the clients ended: %s"
                    % [h.pid for h in run.monitor.live_handlers()])
    probe = Session(len(run.sessions), "full", random.Random(0))
    probe.duration = 1
    run.sessions.append(probe)
    run_session(run, probe)
    wait_for_handlers(run.monitor, HANDLER_GRACE)
    return probe


def warm_up(run):
    """One session before the load, so GStreamer's registry exists and the
    rig is known to work."""
    s = Session(0, "full", random.Random(0))
    s.duration = 1
    run.sessions.append(s)
    run_session(run, s)
    if s.status != 200:
        raise SystemExit("the first session failed: %s" % (s.status or s.error))
    wait_for_handlers(run.monitor, HANDLER_GRACE)


def check_probe(probe, audit, problems):
    """The lone last session counts itself, and nothing else, as active."""
    after = [r for r in audit if r.event == "Number of current active streams"]
    started = [r.n for r in audit if r.event == "Started streaming" and r.details.startswith("Id:%d," % probe.id)]
    if probe.status != 200 or not started:
        problems.append("the last, lone session did not start (%s)" % (probe.status or probe.error))
        return
    values = [r.details for r in after if r.n > started[0]]
    if values != ["1", "0"]:
        problems.append("the lone last session saw active-stream counts %s, not ['1', '0']" % values)


def print_problems(problems, each=5):
    """The first few problems of each kind (told by their first words)."""
    kinds = {}
    for p in problems:
        kinds.setdefault(" ".join(re.sub(r"\d+", "N", p).split()[:3]), []).append(p)
    for group in kinds.values():
        for p in group[:each]:
            print("  " + p)
        if len(group) > each:
            print("  ... and %d more like it" % (len(group) - each))


def main(argv):
    args = parse_args(argv)
    # A stop from outside still stops lighttpd and the handlers (finally).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    print("seed %d (replay: scripts/load%s --seed %d)" % (args.seed, " --long" if args.long else "", args.seed))
    print("%d clients, at most %d sessions, %d s of sessions" % (args.concurrency, args.sessions, args.seconds))
    audio_conf = os.path.join(args.conf_dir, "audio.conf")
    audit_path = os.path.join(args.run_dir, "audit.log")
    codec = re.search(r"^codec=(\S+)", open(audio_conf).read(), re.M)[1]
    tails = {"audit": Tail(audit_path), "console": Tail(os.path.join(args.run_dir, "handler.log")),
             "access": Tail(args.auth_log)}
    monitor = Monitor(args.lighttpd_pid, list(tails.values()))
    run = Run(args, int(args.url.rsplit(":", 1)[1]), monitor)
    problems = run.problems
    try:
        churn = Churn(run, audio_conf, codec)
        storm = Storm(run)
        monitor.start()
        warm_up(run)
        watched = (args.conf_dir, args.run_dir)
        names_before = {folder: set(os.listdir(folder)) for folder in watched}
        probe = drive(args, run, churn, storm)
    finally:
        stop_lighttpd(args.lighttpd_pid)
        for h in monitor.live_handlers():
            monitor.signal(h, signal.SIGKILL)
        monitor.stop()
    if not syslog_sync(args.auth_log):
        problems.append("rsyslog did not write a line of the run's own within 15 s")
    tails["access"].poll()

    handlers = handler_of_session(monitor)
    audit = parse_audit([l for l in tails["audit"].lines], problems)
    access = parse_access(tails["access"].lines)
    applied = []
    for t0, t1, text in tails["console"].lines:
        m = APPLIED_RE.match(text)
        if m:
            applied.append((t0, t1, int(m[1]), m[2]))
    check_sessions(run, churn, handlers, problems)
    check_storm(run, storm, churn, problems)
    records = check_records(run, audit, access, handlers, problems)
    counts = check_active_counts(run, audit, handlers, problems)
    check_probe(probe, audit, problems)
    latencies = check_settings(run, churn, applied, handlers, problems)
    killed = {s.handler_pid for s in run.sessions if s.kind == "kill"}
    check_lighttpd_log(os.path.join(args.run_dir, "error.log"), killed, problems)
    check_leftovers(args, audit_path, names_before, problems)
    figures(run, churn, storm, records, counts, latencies, handlers)
    if problems:
        print("\nFAILED: %d problems (seed %d); all of them in %s/problems.txt"
              % (len(problems), args.seed, args.run_dir))
        with open(os.path.join(args.run_dir, "problems.txt"), "w") as f:
            f.writelines(p + "\n" for p in problems)
        print_problems(problems)
        return 1
    print("\nall checks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
