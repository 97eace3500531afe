#!/usr/bin/env python3
"""Viewers of one live profile (640x480, 25 fps, audio), one run, each figure
against a reference or limit of the same run:

- cpu N...: CPU of lighttpd, its handlers and the source for N viewers,
  against one gst-launch pipeline of the same encoders with a tee to N
  outputs; the split by process kind and a handler's PSS.
- realtime: the most viewers that each receive at least 98 % of their
  frames, searched upward in bounded steps up to the first step that fails,
  and what that step ran into.
- stall: K viewers' frame arrival times while one more viewer stops
  reading and once it reads on, against the same viewers' arrivals without
  it, and the 50 ms bound.
- start: first media byte and first complete key frame of a viewer joining
  a running source, against a trivial CGI program behind the same lighttpd
  and login (medians).

usage: fanout.py URL CA_CERT USER PASSWORD LIGHTTPD_PID SOURCES_DIR TRIVIAL_PATH N...
BENCH_PARTS (default "realtime stall start") and BENCH_STEPS (the real-time
search's viewer counts) narrow a run down while one works on it.

The viewers are read by a few client processes (asyncio, TLS, digest
login), which count the WebM's video blocks as they arrive; their CPU is
not in the viewers' total. Benchmark, not a test: it prints, never fails."""
import asyncio, glob, hashlib, multiprocessing, os, re, socket, ssl, statistics, subprocess
import sys, time
from urllib.parse import urlsplit

TICK = os.sysconf("SC_CLK_TCK")
SETTLE, WINDOW = 4.0, 8.0
FPS = 25
PROFILE = "/stream?resolution=640x480&fps=25&audio=yes&duration=%d"
REALTIME_STEPS = tuple(int(n) for n in os.environ.get(
    "BENCH_STEPS", "64 128 256 512 768 1024 1536 2048 3072 4096").split())
REALTIME_SHARE = 0.98
STALL_VIEWERS, STALL_BOUND_MS, STALL_SECONDS = 32, 50.0, 20.0
STARTS = 21
VIEWERS_PER_CLIENT = 64


# --- the client side: one login, many streams, WebM blocks as they arrive

class Login:
    """SHA-256 digest credentials, answering one challenge for many
    requests (each with its own count)."""

    def __init__(self, user, password):
        self.user, self.password, self.challenge, self.count = user, password, None, 0

    def header(self, path):
        if self.challenge is None:
            return ""
        self.count += 1
        c = self.challenge
        h = lambda s: hashlib.sha256(s.encode()).hexdigest()
        nc, cnonce = "%08x" % self.count, os.urandom(8).hex()
        ha1 = h("%s:%s:%s" % (self.user, c["realm"], self.password))
        response = h("%s:%s:%s:%s:auth:%s" % (ha1, c["nonce"], nc, cnonce, h("GET:" + path)))
        fields = ('username="%s", realm="%s", nonce="%s", uri="%s", algorithm=SHA-256, '
                  'response="%s", qop=auth, nc=%s, cnonce="%s"'
                  % (self.user, c["realm"], c["nonce"], path, response, nc, cnonce))
        if "opaque" in c:
            fields += ', opaque="%s"' % c["opaque"]
        return "Authorization: Digest %s\r\n" % fields

    def learn(self, headers):
        for line in headers.split("\r\n"):
            if line.lower().startswith("www-authenticate:") and "SHA-256" in line:
                self.challenge = dict(re.findall(r'(\w+)="([^"]*)"', line))
                return True
        return False


class WebM:
    """Counts the video blocks of a WebM stream fed in pieces: their
    arrival times and timestamps (ms), and when the first key frame was
    complete."""
    DESCEND = {0x18538067, 0x1F43B675, 0x1654AE6B, 0xAE, 0xA0}  # segment, cluster, tracks, entry, group

    def __init__(self):
        self.buf, self.cluster_ms, self.track, self.video = bytearray(), 0, None, None
        self.blocks, self.key_at = [], None

    @staticmethod
    def vint(buf, pos, keep_marker):
        if pos >= len(buf) or buf[pos] == 0:
            return None, pos
        length = 9 - buf[pos].bit_length()
        if pos + length > len(buf):
            return None, pos
        value = buf[pos] if keep_marker else buf[pos] & (0xFF >> length)
        for b in buf[pos + 1:pos + length]:
            value = value << 8 | b
        if not keep_marker and value == (1 << (7 * length)) - 1:
            value = -1  # unknown size
        return value, pos + length

    def feed(self, data, now):
        self.buf += data
        buf, pos = self.buf, 0
        while True:
            ident, p = self.vint(buf, pos, True)
            size, p = self.vint(buf, p, False) if ident is not None else (None, p)
            if size is None:
                break
            if ident in self.DESCEND:
                pos = p
                continue
            if size < 0 or p + size > len(buf):
                break
            body = bytes(buf[p:p + size])
            pos = p + size
            if ident == 0xE7:  # cluster timecode
                self.cluster_ms = int.from_bytes(body, "big")
            elif ident == 0xD7:  # track number
                self.track = int.from_bytes(body, "big")
            elif ident == 0x83 and int.from_bytes(body, "big") == 1:  # a video track
                self.video = self.track
            elif ident in (0xA3, 0xA1):  # simple block, block
                track, q = self.vint(body, 0, False)
                if track == self.video:
                    self.blocks.append((now, self.cluster_ms + int.from_bytes(body[q:q + 2], "big", signed=True)))
                    if self.key_at is None and (ident == 0xA1 or body[q + 2] & 0x80):
                        self.key_at = now
        del buf[:pos]


async def get(address, context, login, path, stall_after=None, until_key=False, keep_body=False):
    """One request on its own connection (HTTP/1.0: the body runs to the
    close). Returns status, when the request was sent, the first body byte
    and the first key frame came, and the video blocks."""
    for _ in range(2):
        sock = socket.socket()
        if stall_after is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, address)
        reader, writer = await asyncio.open_connection(
            sock=sock, ssl=context, server_hostname=address[0], limit=4096)
        sent = time.monotonic()
        writer.write(("GET %s HTTP/1.0\r\nHost: %s\r\n%s\r\n"
                      % (path, address[0], login.header(path))).encode())
        head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
        status = int(head.split()[1])
        if status != 401 or not login.learn(head):
            break
        writer.close()
    webm, first, body = WebM(), None, bytearray()
    try:
        while True:
            if stall_after is not None and first is not None:
                await asyncio.sleep(stall_after)  # takes nothing for that long, then reads on
                stall_after = None
            data = await reader.read(65536)
            if not data:
                break
            now = time.monotonic()
            first = first or now
            if keep_body:
                body += data
            else:
                webm.feed(data, now)
            if until_key and webm.key_at is not None:
                break
    except (ConnectionError, ssl.SSLError):
        pass
    writer.close()
    return {"status": status, "sent": sent, "first": first, "key": webm.key_at,
            "blocks": webm.blocks, "body": bytes(body)}


def client(args):
    """A client process: JOBS as (delay, path, options), all at once."""
    url, cacert, user, password, jobs = args
    parts = urlsplit(url)
    address = (parts.hostname, parts.port)
    context = ssl.create_default_context(cafile=cacert)

    async def run():
        login = Login(user, password)
        await get(address, context, login, "/")  # the challenge, once

        async def one(delay, path, options):
            await asyncio.sleep(delay)
            try:
                return await get(address, context, login, path, **options)
            except (OSError, asyncio.IncompleteReadError, ssl.SSLError) as error:
                return {"status": type(error).__name__, "blocks": []}
        return await asyncio.gather(*(one(*job) for job in jobs))
    return asyncio.run(run())


def run_clients(pool, server, jobs):
    """Splits JOBS between client processes; returns an async result of
    the results in the order of JOBS."""
    shares = [jobs[i:i + VIEWERS_PER_CLIENT] for i in range(0, len(jobs), VIEWERS_PER_CLIENT)]
    return pool.map_async(client, [server + (share,) for share in shares])


def collect(pending):
    return [r for share in pending.get() for r in share]


# --- the server side, from /proc

def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = stat_fields(pid)
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def processes(lighttpd, sources):
    """The run's processes by kind: lighttpd, the login follower, the
    handlers and the sources."""
    kinds = {"lighttpd": [lighttpd], "login follower": [], "handlers": [], "source": []}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            pid = int(stat.split("/")[2])
            if int(stat_fields(pid)[1]) == lighttpd:
                comm = open("/proc/%d/comm" % pid).read().strip()
                kinds["handlers" if comm == "stream-handler" else "login follower"].append(pid)
        except (OSError, ValueError):
            pass
    for lock in glob.glob(os.path.join(sources, "*.lock")):
        try:
            kinds["source"].append(int(open(lock).read().strip()))
        except (OSError, ValueError):
            pass
    return kinds


def machine_busy():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return sum(values) - values[3] - values[4], sum(values)


def measure(lighttpd, sources, window=WINDOW):
    """CPU (cores) of each kind of process over WINDOW, of the processes
    alive at its start, and the machine's busy share."""
    kinds = processes(lighttpd, sources)
    clients = [int(c) for c in open("/proc/self/task/%d/children" % os.getpid()).read().split()]
    before = {k: cpu_seconds(p) for k, p in kinds.items()}
    clients_before = cpu_seconds(clients)
    busy0, all0 = machine_busy()
    t0 = time.monotonic()
    time.sleep(window)
    elapsed = time.monotonic() - t0
    busy1, all1 = machine_busy()
    split = {k: (cpu_seconds(p) - before[k]) / elapsed for k, p in kinds.items()}
    client_cores = (cpu_seconds(clients) - clients_before) / elapsed
    return split, kinds, (busy1 - busy0) / max(1, all1 - all0), client_cores


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tee(n):
    outputs = []
    for _ in range(n):
        outputs += ["v.", "!", "queue", "!", "fakesink", "sync=false",
                    "a.", "!", "queue", "!", "fakesink", "sync=false"]
    pipeline = ["gst-launch-1.0", "-q",
                "videotestsrc", "is-live=true", "!", "video/x-raw,format=I420,width=640,height=480,framerate=25/1",
                "!", "queue", "!", "vp8enc", "deadline=1", "cpu-used=8", "lag-in-frames=0",
                "keyframe-max-dist=50", "!", "tee", "name=v",
                "audiotestsrc", "is-live=true", "freq=440", "!", "volume", "!", "audioconvert", "!",
                "audioresample", "!", "opusenc", "frame-size=60", "!", "tee", "name=a"] + outputs
    env = dict(os.environ)
    env.pop("GST_PLUGIN_SYSTEM_PATH_1_0", None)
    p = subprocess.Popen(pipeline, env=env)
    time.sleep(SETTLE)
    t0 = cpu_seconds([p.pid])
    start = time.monotonic()
    time.sleep(WINDOW)
    rate = (cpu_seconds([p.pid]) - t0) / (time.monotonic() - start)
    p.terminate()
    p.wait()
    return rate


def skipped(pool, server):
    """The handlers' count of skipped frames, from the metrics page."""
    page = pool.apply(client, (server + ([(0, "/metrics", {"keep_body": True})],),))[0]
    found = re.search(rb"^tarven_stream_skipped_frames_total (\d+)", page.get("body", b""), re.M)
    return int(found.group(1)) if found else -1


# --- the four measurements

def viewers_held(results, seconds):
    """Viewers that got their 200, ran their duration (by the timestamps
    they got) and got at least 98 % of the frames in that span (a viewer
    that fell behind skips frames)."""
    held = 0
    for r in results:
        stamps = [ts for _, ts in r["blocks"]]
        if r["status"] != 200 or len(stamps) < 2:
            continue
        span = (max(stamps) - min(stamps)) / 1000.0
        if span >= REALTIME_SHARE * (seconds - 1.0 / FPS) and \
           len(stamps) >= REALTIME_SHARE * (span * FPS + 1):
            held += 1
    return held


def cpu_run(pool, server, lighttpd, sources, n):
    seconds = int(SETTLE + WINDOW + 4)
    pending = run_clients(pool, server, [(i * 1.0 / n, PROFILE % seconds, {}) for i in range(n)])
    time.sleep(SETTLE)
    split, kinds, _, _ = measure(lighttpd, sources)
    pss = [pss_kib(p) for p in kinds["handlers"][:5]]
    results = collect(pending)
    return split, (statistics.median(pss) if pss else 0), viewers_held(results, seconds)


def at_once(results):
    """How many viewers were streaming at the moment the last one began."""
    started = [r for r in results if r["blocks"]]
    if not started:
        return 0
    moment = max(r["blocks"][0][0] for r in started)
    return sum(1 for r in started if r["blocks"][-1][0] >= moment)


def realtime(pool, server, lighttpd, sources, out):
    seconds, held, reason = 20, 0, "the last step ran"
    for n in REALTIME_STEPS:
        skipped0 = skipped(pool, server)
        # Logins spread over 3 s: a burst of TLS handshakes is not the limit measured.
        pending = run_clients(pool, server, [(i * 3.0 / n, PROFILE % seconds, {}) for i in range(n)])
        time.sleep(8.0)
        split, kinds, busy, client_cores = measure(lighttpd, sources, 5.0)
        fds = len(os.listdir("/proc/%d/fd" % lighttpd))
        results = collect(pending)
        ok, together = viewers_held(results, seconds), at_once(results)
        waits = sorted(1000 * (r["first"] - r["sent"]) for r in results if r.get("first"))
        statuses = {}
        for r in results:
            statuses[r["status"]] = statuses.get(r["status"], 0) + 1
        frames = sorted(len(r["blocks"]) for r in results)
        out("%6d viewers: %d held (%.1f %%), %d streaming at once, first byte median %.0f ms "
            "max %.0f ms, frames min %d median %d of %d, statuses %s, "
            "skipped %d, server CPU %.2f cores (%d handlers alive), clients %.2f cores, "
            "machine busy %.0f %% of %d cores, lighttpd fds %d"
            % (n, ok, 100.0 * ok / n, together, waits[len(waits) // 2] if waits else -1,
               waits[-1] if waits else -1, frames[0], frames[len(frames) // 2], FPS * seconds,
               statuses, skipped(pool, server) - skipped0, sum(split.values()),
               len(kinds["handlers"]), client_cores, 100 * busy, os.cpu_count(), fds))
        if ok < n or together < n:
            reason = "step %d failed" % n
            break
        held = n
    return held, reason


def deviation_ms(blocks, lo, hi, reference):
    """Largest distance (ms) of a block's lateness (arrival less its
    timestamp) in arrivals [lo, hi) from REFERENCE."""
    late = [a * 1000 - ts for a, ts in blocks if lo <= a < hi]
    return max((abs(x - reference) for x in late), default=0.0)


def stall(pool, server, stalled):
    """K viewers, with one more that stops reading if STALLED: the largest
    deviation of their arrivals, before its stall and during it."""
    seconds, stall_at = 30, 4.0
    skipped0 = skipped(pool, server)
    t0 = time.monotonic()
    jobs = [(i * 0.2 / STALL_VIEWERS, PROFILE % seconds, {}) for i in range(STALL_VIEWERS)]
    if stalled:
        jobs.append((stall_at, PROFILE % seconds, {"stall_after": STALL_SECONDS}))
    results = collect(run_clients(pool, server, jobs))[:STALL_VIEWERS]
    before, during, after = [], [], []
    for r in results:
        # After the join's catch-up of the kept key frame.
        base = [a * 1000 - ts for a, ts in r["blocks"] if t0 + 2.5 <= a < t0 + stall_at]
        if not base:
            continue
        reference = statistics.median(base)
        before.append(deviation_ms(r["blocks"], t0 + 2.5, t0 + stall_at, reference))
        resumed = t0 + stall_at + STALL_SECONDS
        during.append(deviation_ms(r["blocks"], t0 + stall_at + 1.0, resumed, reference))
        after.append(deviation_ms(r["blocks"], resumed, t0 + seconds, reference))
    return (max(before, default=-1), max(during, default=-1), max(after, default=-1),
            viewers_held(results, seconds), skipped(pool, server) - skipped0)


def start(pool, server, trivial):
    # One viewer holds the source; joiners leave at their first key frame.
    holder = run_clients(pool, server, [(0, PROFILE % 20, {})])
    time.sleep(3.0)
    jobs = []
    for i in range(STARTS):
        jobs.append((0.0, PROFILE % 5, {"until_key": True}))
        jobs.append((0.0, trivial, {}))
    results = pool.apply(client_sequence, (server, jobs))
    joins = [r for r in results[0::2] if r["status"] == 200 and r["key"]]
    trivials = [r for r in results[1::2] if r["status"] == 200 and r["first"]]
    median = lambda rs, k: 1000 * statistics.median(r[k] - r["sent"] for r in rs)
    holder.get()
    return (median(joins, "first"), median(joins, "key"), median(trivials, "first"),
            len(joins), len(trivials))


def client_sequence(server, jobs):
    """JOBS one after the other in one client process."""
    return [client(server + ([job],))[0] for job in jobs]


def realtime_part(pool, server, lighttpd, sources, out):
    out("\n== Real time: viewers each receiving >= 98 %% of their frames, steps %s"
        % (REALTIME_STEPS,))
    held, reason = realtime(pool, server, lighttpd, sources, out)
    out("held: %d viewers (%s)" % (held, reason))


def stall_part(pool, server, out):
    out("\n== A stalled viewer among %d (%.0f s without reading, then reading on), against "
        "the same viewers without it" % (STALL_VIEWERS, STALL_SECONDS))
    for stalled in (False, True):
        before, during, after, ok, skips = stall(pool, server, stalled)
        out("%-12s largest arrival deviation %.1f ms before, %.1f ms during the stall, %.1f ms "
            "once it reads on (ratios %.2f and %.2f to the %.0f ms bound); %d frames skipped; "
            "%d of %d held" % ("with it:" if stalled else "without it:", before, during, after,
                               during / STALL_BOUND_MS, after / STALL_BOUND_MS, STALL_BOUND_MS,
                               skips, ok, STALL_VIEWERS))


def start_part(pool, server, trivial, out):
    out("\n== Start of a viewer joining a running source, against a trivial CGI (medians)")
    first, key, trivial_first, joins, trivials = start(pool, server, trivial)
    out("first media byte %.1f ms, first complete key frame %.1f ms; trivial CGI first byte "
        "%.1f ms; ratios %.2f and %.2f (%d joins, %d trivial)"
        % (first, key, trivial_first, first / trivial_first, key / trivial_first, joins, trivials))


def main():
    url, cacert, user, password, lighttpd, sources, trivial = sys.argv[1:8]
    lighttpd, counts = int(lighttpd), [int(n) for n in sys.argv[8:]]
    server = (url, cacert, user, password)
    out = lambda line: print(line, flush=True)
    pool = multiprocessing.get_context("fork").Pool(max(4, max(REALTIME_STEPS) // VIEWERS_PER_CLIENT))
    out("load average at the start: %s" % open("/proc/loadavg").read().strip())

    out("\n== CPU: N viewers against one tee of the same encoders to N outputs")
    out("%6s %9s %9s %7s  %-58s %8s %6s" % ("N", "viewers", "tee", "ratio",
                                           "split (cores): lighttpd / follower / handlers / source",
                                           "PSS KiB", "held"))
    for n in counts:
        split, pss, held = cpu_run(pool, server, lighttpd, sources, n)
        reference = tee(n)
        total = sum(split.values())
        out("%6d %8.3fc %8.3fc %7.2f  %-58s %8d %6d" % (
            n, total, reference, total / reference,
            "%.3f / %.3f / %.3f / %.3f" % (split["lighttpd"], split["login follower"],
                                           split["handlers"], split["source"]), pss, held))

    parts = os.environ.get("BENCH_PARTS", "realtime stall start").split()
    if "realtime" in parts:
        realtime_part(pool, server, lighttpd, sources, out)
    if "stall" in parts:
        stall_part(pool, server, out)
    if "start" in parts:
        start_part(pool, server, trivial, out)
    pool.close()
    pool.join()


if __name__ == "__main__":
    main()
