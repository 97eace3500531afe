"""The faults the run injects besides its clients: the audio file's churn,
the storm of bad requests and the graceful restart of lighttpd."""

import os
import random
import select
import secrets
import signal
import threading
import time
from time import monotonic as clock

from loadrun.http_client import Reader, connect, request_bytes
from loadrun.sessions import open_socket


class Version:
    """One good audio configuration. Enabled follows from the volume, so a
    mix of two versions' keys shows as a pair that was never written."""

    def __init__(self, index, volume, codec):
        self.index, self.volume, self.codec = index, volume, codec
        self.enabled = volume % 3 != 0
        self.t_started = self.t_written = None

    def text(self):
        """The audio file of this version."""
        return "[audio]\nenabled=%s\nvolume=%d\ncodec=%s\n" % (
            "true" if self.enabled else "false", self.volume, self.codec)

    def applied_text(self):
        """The handler's line for a session that applied this version."""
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
        """The next version, with a volume of its own."""
        index = len(self.versions)
        volume = 10 + (index * 37) % 90
        if volume == 80:
            volume = 81
        v = Version(index, volume, self.codec)
        self.versions.append(v)
        return v

    def put(self, data, atomic):
        """Writes the audio file: by rename when atomic, else in place."""
        if atomic:
            with open(self.tmp, "wb") as f:
                f.write(data)
            os.rename(self.tmp, self.path)
        else:
            with open(self.path, "wb") as f:
                f.write(data)
        self.writes += 1

    def write_version(self, atomic):
        """Writes a new good version and notes how long no good file was there."""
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
        """Whether no good audio file was in place at some moment between."""
        return any(a <= end and b >= start for a, b in self.unreadable)

    def burst(self):
        """Up to thirty writes a twentieth of a second apart, ended by a good
        version, which it returns."""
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
        """Bursts with quiet between, until stopped or at the write limit."""
        limit = self.run_.args.seconds * 25
        while not self.stopping.wait(self.rng.uniform(1.0, 2.0)) and self.writes < limit:
            final = self.burst()
            quiet = self.rng.uniform(2.5, 5.0)
            self.bursts.append((final, clock() + quiet))
            if self.stopping.wait(quiet):
                break

    def stop(self):
        """Stops the thread and waits for it."""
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
        """Sends one bad request and notes its answer."""
        run = self.run_
        uri = "/stream?" + query
        auth = {"good": lambda: run.auth.header(uri),
                "wrong": lambda: run.auth.header(uri, password="not-" + secrets.token_hex(4)),
                "garbage": lambda: "Digest " + "x" * self.rng.randint(1, 300),
                "none": lambda: None}[credentials]()
        status, port, sent = None, None, clock()
        try:
            # A guesser's address, which the login gate blocks after a few
            # refused logins, is not the viewers' address.
            guessing = credentials in ("wrong", "garbage")
            sock = open_socket(run, source="127.0.0.2" if guessing else "127.0.0.1")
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
        """Bursts of bad requests, until stopped or all are sent."""
        while len(self.sent) < self.run_.args.bad_requests:
            if self.stopping.wait(self.rng.uniform(0.5, 3.0)):
                return
            for _ in range(self.rng.randint(5, 40)):
                if len(self.sent) >= self.run_.args.bad_requests or self.stopping.is_set():
                    return
                self.send(*bad_request(self.rng))

    def stop(self):
        """Stops the thread and waits for it."""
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
            with connect(run.port, 1) as sock:
                sock.sendall(request_bytes(run.port, "/", None))
                Reader(sock).head()
            if clock() - run.restart[0] > 0.1:
                run.restart[1] = clock()
                return
        except (OSError, EOFError, ValueError):
            pass
        time.sleep(0.05)
    run.problem("lighttpd did not serve again within 60 s of its graceful restart")


def source_pid(path):
    """The PID a source's lock file names, when that process is a source
    (a PID reused by another program is not one); else None."""
    try:
        with open(path) as f:
            pid = int(f.read().split()[0])
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            program = f.read().split(b"\0")[0]
    except (OSError, ValueError, IndexError):
        return None
    return pid if b"stream-source" in os.path.basename(program) else None


class SourceKiller(threading.Thread):
    """A few SIGKILLs, spread over the run, each to a source with viewers
    streaming from it: every one of them must end its session with its
    records, and the next request of its profile starts a new source."""

    def __init__(self, run, sources_dir, codec):
        super().__init__(daemon=True)
        self.run_, self.sources_dir, self.codec = run, sources_dir, codec
        self.rng = random.Random("%d:sources" % run.args.seed)
        self.kills = []         # (when, profile, pid)
        self.stopping = threading.Event()

    def streaming_profiles(self):
        """The profiles that clients are reading a stream of now."""
        with self.run_.lock:
            return sorted({s.profile(self.codec) for s in self.run_.sessions
                           if s.status == 200 and s.t_media is not None and s.t_end is None
                           and s.kind != "stall"})

    def kill_one(self):
        """SIGKILLs the source of one streamed profile; False when none runs."""
        for profile in self.rng.sample(self.streaming_profiles(), k=len(self.streaming_profiles())):
            pid = source_pid(os.path.join(self.sources_dir, profile + ".lock"))
            if pid is None:
                continue
            try:
                pidfd = os.pidfd_open(pid)
            except OSError:
                continue
            try:
                # Checked again through the pidfd: the PID is still the source's.
                if source_pid(os.path.join(self.sources_dir, profile + ".lock")) != pid:
                    continue
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
                # Noted once it is gone: a request sent before may still
                # have found it alive, and started no new source.
                select.select([pidfd], [], [], 5)
                self.kills.append((clock(), profile, pid))
                return True
            except ProcessLookupError:
                continue
            finally:
                os.close(pidfd)
        return False

    def run(self):
        """The kills at even spacing over the run's time, each retried a
        few times while no source has viewers."""
        run = self.run_
        count = run.args.source_kills
        for i in range(count):
            due = run.t0 + run.args.seconds * (i + 0.7) / (count + 0.5)
            if self.stopping.wait(max(0, due - clock())):
                return
            for _ in range(50):
                if self.kill_one() or self.stopping.wait(0.1):
                    break

    def stop(self):
        """Stops the thread and waits for it."""
        self.stopping.set()
        self.join()
