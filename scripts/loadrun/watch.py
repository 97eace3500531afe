"""Watching the run from outside: the logs as they grow, and the handler
processes lighttpd starts and reaps."""

import os
import select
import signal
import threading
import time
from time import monotonic as clock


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
        """Reads what was appended since the last poll."""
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
    """A handler process lighttpd started, as the run saw it."""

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
        """Watches until stopped, then reads the logs once more."""
        while not self.stopping.is_set():
            self.scan_children()
            for fd, _ in self.poller.poll(5):
                self.reap(fd)
            for tail in self.tails:
                tail.poll()
        for tail in self.tails:
            tail.poll()

    def children(self):
        """The PIDs of lighttpd's children."""
        pids = []
        try:
            for task in os.listdir("/proc/%d/task" % self.lighttpd_pid):
                with open("/proc/%d/task/%s/children" % (self.lighttpd_pid, task)) as f:
                    pids += [int(x) for x in f.read().split()]
        except OSError:
            pass
        return pids

    def scan_children(self):
        """Notes the handlers that started since the last scan."""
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
        """Notes the exit of the handler of a pidfd."""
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
        """The running handler of a client's port, waited for a little; or None."""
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
        """The handlers running now."""
        with self.lock:
            return list(self.live.values())

    def stop(self):
        """Stops watching, after one last read of the logs."""
        self.stopping.set()
        self.join()
