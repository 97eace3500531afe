"""The sessions: what the seed plans for each, the clients that run them
and what became of each (outcome)."""

import random
import signal
import socket
import threading
import time
from time import monotonic as clock

from loadrun.http_client import EBML_MAGIC, Auth, ClusterClock, Reader, request_bytes, secure

KINDS = (("full", 55), ("cut-early", 8), ("cut-mid", 14), ("stall", 5), ("term", 10))
STALL_HOLD = 32.0      # a stalled reader holds its socket this long, reading nothing:
                       # past a 20 s stream, its 5 s drain and the 5 s stop deadline
HANDLER_GRACE = 10.0   # a handler ends this long past its duration at the latest


class Session:
    """One client's request and what it saw. Its kind is the one the seed
    drew and stays so: what became of the session is outcome()'s."""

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

    def profile(self, codec):
        """The name of the source this session's stream comes from (as the
        handler names it), the run's audio codec being CODEC."""
        size = "1280x720-25_1" if self.big else "160x120-10_1"
        return "%s-%s" % (size, codec if self.audio else "none")

    def query(self):
        """The request's query string."""
        size = "resolution=1280x720&fps=25/1" if self.big else "resolution=160x120&fps=10/1"
        return ("%s&audio=%s&mode=live&id=%d&duration=%d"
                % (size, "yes" if self.audio else "no", self.id, self.duration))


def source_kill_of(s, codec, source_kills):
    """When the source of a streaming session was killed under it, or None:
    the first kill of its profile between its request and its end."""
    if s.status != 200 or s.t_send is None or s.t_end is None:
        return None
    profile = s.profile(codec)
    times = [t for t, name, _ in source_kills if name == profile and s.t_send <= t <= s.t_end]
    return min(times, default=None)


def outcome(s, churn, source_kills):
    """The kind a session turned out to be, which the checks and figures
    go by: a 500 while no good audio file was in place is the run's own
    doing ('refused'); a session drawn to be killed whose handler got no
    SIGKILL, and one whose SIGTERM found its handler gone (the stream had
    ended), are ordinary sessions ('full'); an ordinary one whose source
    the run killed under it ended with it ('source-kill')."""
    if s.status == 500 and churn.unreadable_during(s.t_send - 0.05, s.t_status + 0.05):
        return "refused"
    killed_at = source_kill_of(s, churn.codec, source_kills)
    kind = s.kind
    if kind == "kill" and s.handler_pid is None:
        kind = "full"
    if kind == "term" and s.handler_pid is None and (s.signal_time is not None
                                                     or killed_at is not None):
        kind = "full"
    return "source-kill" if kind == "full" and killed_at is not None else kind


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

    def restarting(self, at=None):
        """Whether lighttpd was restarting at that moment; a request sent
        just before the signal may wait in the backlog too."""
        at = clock() if at is None else at
        r = self.restart
        return r is not None and r[0] <= at + 0.5 and (r[1] is None or at <= r[1] + 2.0)

    def problem(self, text):
        """Notes a problem found while the run goes on."""
        with self.lock:
            self.problems.append(text)


def open_socket(run, rcvbuf=None, source="127.0.0.1"):
    """A connection to lighttpd from the loopback address source; while it
    restarts, refused connections are retried for a bounded time."""
    deadline = clock() + 30
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        # Long enough for a request (and its TLS handshake) queued behind a
        # graceful restart, which waits for the longest session running:
        # up to a stalled reader's stream and its hold.
        sock.settimeout(60)
        try:
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", run.port))
            return secure(sock)
        except OSError:
            sock.close()
            if not run.restarting() or clock() > deadline:
                raise
            time.sleep(0.05)


def close_socket(sock, reset):
    """Closes a client's socket, with a reset or an orderly end."""
    if reset:
        # An abortive close: the peer sees a reset, not an orderly end.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    sock.close()


def run_session(run, s):
    """Sends the session's request and reads the answer as its kind says."""
    rng = s.rng
    for attempt in range(3):
        sock = None
        try:
            # A handshake that times out while lighttpd restarts is a
            # session that got no answer, not the end of this client.
            sock = open_socket(run, 4096 if s.kind == "stall" else None)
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
    """Reads a 200's stream and does what the session's kind says at its
    seeded moment: cut it, stop reading, or signal the handler."""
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
            s.signal_time = clock()
    s.clean_end = reader.clean_end


def client_loop(run):
    """One client: session after session until the run is over."""
    while True:
        s = run.next_session()
        if s is None:
            return
        try:
            run_session(run, s)
        except OSError as e:
            # A client that cannot reach the server must say so, not die.
            run.problem("session %s: %s: %s" % (s.query(), type(e).__name__, e))
            return
        run.session_done(s)
        if s.status is not None and s.status >= 500:
            # Refused while the audio file is unreadable: not at once again.
            time.sleep(0.2)
