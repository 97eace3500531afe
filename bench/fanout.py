#!/usr/bin/env python3
"""Viewers of one live profile (640x480, 25 fps, audio), one run, each figure
against a reference or limit of the same run:

- cpu: for each N, a round of N viewers of the project (HTTPS, the digest
  login, the records) and a round of N listeners of Debian's icecast2
  relaying one WebM stream of the same encoders (plain HTTP, no login),
  in alternating order, each server's CPU from a cgroup holding it and all
  it starts; per viewer and as the ratio project/icecast2; the viewers held
  in real time in each round; a handler's PSS; and one gst-launch pipeline
  of the same encoders with a tee to N fakesinks as a further reference.
- stall: K viewers' frame arrival times while one more viewer reads through
  a slow link (another network namespace, a bandwidth-limited wirefilter),
  against the same viewers' arrivals without it, and the 20 ms bound.
- start: first media byte and first complete key frame of a viewer joining
  a running source, against a trivial CGI program behind the same lighttpd
  and login (medians).

BENCH_PARTS (default "cpu stall start") narrows a run down.

The viewers are read by a few client processes (asyncio, TLS, digest
login), which count the WebM's video blocks as they arrive; their CPU is
printed, not counted. Benchmark, not a test: it prints, never fails."""
import argparse, asyncio, glob, hashlib, json, multiprocessing, os, re, socket, ssl
import statistics, subprocess, sys, time
from urllib.parse import urlsplit

TICK = os.sysconf("SC_CLK_TCK")
WINDOW = 8.0
FPS = 25
PROFILE = "/stream?resolution=640x480&fps=25&audio=yes&duration=%d"
REALTIME_SHARE = 0.98
STALL_VIEWERS, STALL_BOUND_MS = 32, 20.0
STARTS = 21
VIEWERS_PER_CLIENT = 64


# --- the client side: one login, many streams, WebM blocks as they arrive

class Login:
    """SHA-256 digest credentials, answering one challenge for many
    requests (each with its own count). Without a user, no login."""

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


async def get(address, context, login, path, until_key=False, keep_body=False, seconds=60.0):
    """One request on its own connection (HTTP/1.0: the body runs to the
    close, or for SECONDS). Returns status, when the request was sent, the
    first body byte and the first key frame came, the video blocks and the
    bytes received."""
    for _ in range(2):
        sock = socket.socket()
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, address)
        reader, writer = await asyncio.open_connection(
            sock=sock, ssl=context, server_hostname=address[0] if context else None, limit=4096)
        sent = time.monotonic()
        writer.write(("GET %s HTTP/1.0\r\nHost: %s\r\n%s\r\n"
                      % (path, address[0], login.header(path))).encode())
        head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
        status = int(head.split()[1])
        if status != 401 or not login.learn(head):
            break
        writer.close()
    webm, first, body, received = WebM(), None, bytearray(), 0
    deadline = sent + seconds
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                data = await asyncio.wait_for(reader.read(65536), left)
            except asyncio.TimeoutError:
                break
            if not data:
                break
            now = time.monotonic()
            first = first or now
            received += len(data)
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
            "blocks": webm.blocks, "body": bytes(body), "bytes": received}


def context_for(url, cacert):
    """TLS trusting CACERT for an https URL (its certificate names
    127.0.0.1 only, so another address is checked by the key alone); None
    for plain HTTP."""
    parts = urlsplit(url)
    if parts.scheme != "https":
        return None
    context = ssl.create_default_context(cafile=cacert)
    if parts.hostname != "127.0.0.1":
        context.check_hostname = False
    return context


def client(args):
    """A client process: JOBS as (delay, path, options), all at once."""
    url, cacert, user, password, jobs = args
    parts = urlsplit(url)
    address = (parts.hostname, parts.port)
    context = context_for(url, cacert)

    async def run():
        login = Login(user, password)
        if user:
            await get(address, context, login, "/")  # the challenge, once

        async def one(delay, path, options):
            await asyncio.sleep(delay)
            try:
                # Bounded as a whole: a connection the server never accepts
                # would wait for the kernel's retries.
                return await asyncio.wait_for(get(address, context, login, path, **options),
                                              options.get("seconds", 60.0) + 10.0)
            except (OSError, asyncio.IncompleteReadError, ssl.SSLError,
                    asyncio.TimeoutError) as error:
                return {"status": type(error).__name__, "blocks": [], "bytes": 0}
        return await asyncio.gather(*(one(*job) for job in jobs))
    return asyncio.run(run())


def run_clients(pool, server, jobs):
    """Splits JOBS between client processes; returns an async result of
    the results in the order of JOBS."""
    shares = [jobs[i:i + VIEWERS_PER_CLIENT] for i in range(0, len(jobs), VIEWERS_PER_CLIENT)]
    return pool.map_async(client, [server + (share,) for share in shares])


def collect(pending):
    return [r for share in pending.get() for r in share]


# --- the server side: cgroups and /proc

def cgroup_seconds(cgroup):
    """CPU seconds used so far by every process that was ever in CGROUP."""
    with open(os.path.join(cgroup, "cpu.stat")) as f:
        for line in f:
            if line.startswith("usage_usec "):
                return int(line.split()[1]) / 1e6
    return 0.0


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
    """The project's processes by kind: lighttpd, the login follower, the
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


def children():
    return [int(c) for c in open("/proc/self/task/%d/children" % os.getpid()).read().split()]


def measure(cgroup, kinds, window=WINDOW):
    """Over WINDOW: the cores CGROUP used, those of each kind of process
    in KINDS (alive at its start), the clients' cores and the machine's
    busy share."""
    clients = children()
    before = {k: cpu_seconds(p) for k, p in kinds.items()}
    clients0, cgroup0 = cpu_seconds(clients), cgroup_seconds(cgroup)
    busy0, all0 = machine_busy()
    t0 = time.monotonic()
    time.sleep(window)
    elapsed = time.monotonic() - t0
    busy1, all1 = machine_busy()
    return {"cores": (cgroup_seconds(cgroup) - cgroup0) / elapsed,
            "split": {k: (cpu_seconds(p) - before[k]) / elapsed for k, p in kinds.items()},
            "clients": (cpu_seconds(clients) - clients0) / elapsed,
            "busy": (busy1 - busy0) / max(1, all1 - all0)}


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def encoders():
    """gst-launch-1.0's words for the source's encoders: the test picture
    and tone, VP8 and Opus as the source sets them, as elements v and a."""
    return ["videotestsrc", "is-live=true", "!",
            "video/x-raw,format=I420,width=640,height=480,framerate=25/1",
            "!", "queue", "!", "vp8enc", "deadline=1", "cpu-used=8", "lag-in-frames=0",
            "keyframe-max-dist=50", "!", "tee", "name=v",
            "audiotestsrc", "is-live=true", "freq=440", "!", "volume", "!", "audioconvert", "!",
            "audioresample", "!", "opusenc", "frame-size=60", "!", "tee", "name=a"]


def tee(n, cgroup):
    outputs = []
    for _ in range(n):
        outputs += ["v.", "!", "queue", "!", "fakesink", "sync=false",
                    "a.", "!", "queue", "!", "fakesink", "sync=false"]
    env = dict(os.environ)
    env.pop("GST_PLUGIN_SYSTEM_PATH_1_0", None)
    p = subprocess.Popen(["gst-launch-1.0", "-q"] + encoders() + outputs, env=env)
    with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
        f.write(str(p.pid))
    time.sleep(4.0)
    cores = measure(cgroup, {})["cores"]
    p.terminate()
    p.wait()
    return cores


def skipped(pool, server):
    """The handlers' count of skipped frames, from the metrics page."""
    page = pool.apply(client, (server + ([(0, "/metrics", {"keep_body": True})],),))[0]
    found = re.search(rb"^tarven_stream_skipped_frames_total (\d+)", page.get("body", b""), re.M)
    return int(found.group(1)) if found else -1


# --- the measurements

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


def round_of(pool, server, path, n, cgroup, kinds_of=lambda: {}):
    """N viewers of PATH % SECONDS, joining at most 512 a second (a burst of
    logins and TLS handshakes is not what is measured): the CPU while all
    stream, and what they got."""
    spread = n / 512.0
    settle = spread + 4.0
    seconds = int(settle + WINDOW + 4)
    jobs = [(i * spread / n, path % seconds if "%d" in path else path, {"seconds": seconds + 5.0})
            for i in range(n)]
    pending = run_clients(pool, server, jobs)
    time.sleep(settle)
    kinds = kinds_of()
    figures = measure(cgroup, kinds)
    figures["pss"] = sorted(pss_kib(p) for p in kinds.get("handlers", [])[:9])
    results = collect(pending)
    figures["held"] = viewers_held(results, seconds)
    statuses = {}
    for r in results:
        statuses[r["status"]] = statuses.get(r["status"], 0) + 1
    figures["statuses"] = statuses
    frames = sorted(len(r["blocks"]) for r in results)
    figures["frames"] = (frames[0], frames[len(frames) // 2], FPS * seconds)
    waits = sorted(1000 * (r["first"] - r["sent"]) for r in results if r.get("first"))
    figures["first"] = (waits[len(waits) // 2], waits[-1]) if waits else (-1, -1)
    return figures


def describe(n, name, f):
    pss = f.get("pss") or [0]
    return ("  %-9s %d of %d held, statuses %s, frames min %d median %d of %d, first byte "
            "median %.0f max %.0f ms, clients %.2f cores, machine busy %.0f %%%s"
            % (name, f["held"], n, f["statuses"], f["frames"][0], f["frames"][1], f["frames"][2],
               f["first"][0], f["first"][1], f["clients"], 100 * f["busy"],
               (", PSS of %d handlers median %d KiB (%d-%d)"
                % (len(pss), statistics.median(pss), pss[0], pss[-1])) if f.get("pss") else ""))


def cpu_part(pool, args, out):
    project = (args.url, args.ca, args.user, args.password)
    icecast = (args.icecast_url, None, None, None)
    out("\n== CPU (cores, from each server's cgroup) of N viewers: the project over HTTPS "
        "with its login and records, icecast2 relaying the same encoders' WebM over plain "
        "HTTP, one tee of the same encoders to N fakesinks")
    out("per viewer: ms of CPU a second, the encoding (the source; icecast2's feeding "
        "gst-launch) left out")
    out("%6s %9s %9s %9s %7s %7s %9s %9s %7s  %s" % (
        "N", "project", "icecast2", "tee", "p/ice", "p/tee", "p ms/s/v", "ice ms/s/v", "ratio",
        "project split: lighttpd / follower / handlers / source"))
    for i, n in enumerate(args.counts):
        rounds = {}
        order = ("project", "icecast2") if i % 2 == 0 else ("icecast2", "project")
        for name in order:
            if name == "project":
                rounds[name] = round_of(pool, project, PROFILE, n, args.project_cgroup,
                                        lambda: processes(args.lighttpd_pid, args.sources))
            else:
                rounds[name] = round_of(pool, icecast, args.icecast_mount, n, args.icecast_cgroup,
                                        lambda: {"feed": [args.icecast_feed_pid]})
        reference = tee(n, args.tee_cgroup)
        p, c = rounds["project"], rounds["icecast2"]
        s = p["split"]
        p_viewer = 1000 * (p["cores"] - s["source"]) / n
        c_viewer = 1000 * (c["cores"] - c["split"]["feed"]) / n
        out("%6d %8.3fc %8.3fc %8.3fc %7.2f %7.2f %9.3f %10.3f %7.2f  %.3f / %.3f / %.3f / %.3f" % (
            n, p["cores"], c["cores"], reference, p["cores"] / c["cores"], p["cores"] / reference,
            p_viewer, c_viewer, p_viewer / c_viewer if c_viewer > 0 else float("inf"),
            s["lighttpd"], s["login follower"], s["handlers"], s["source"]))
        out(describe(n, "project:", p))
        out(describe(n, "icecast2:", c))
        out("  lighttpd descriptors at the end: %d" % len(os.listdir("/proc/%d/fd" % args.lighttpd_pid)))


def deviation_ms(blocks, lo, hi, reference):
    """Largest distance (ms) of a block's lateness (arrival less its
    timestamp) in arrivals [lo, hi) from REFERENCE."""
    late = [a * 1000 - ts for a, ts in blocks if lo <= a < hi]
    return max((abs(x - reference) for x in late), default=0.0)


def slow_viewer(args, seconds):
    """Starts the viewer behind the slow link: this program in the slow
    network namespace, reading one stream of SECONDS."""
    return subprocess.Popen(
        ["nsenter", "--net=/run/netns/" + args.slow_netns, sys.executable, __file__, "slow",
         args.slow_url, args.ca, args.user, args.password, PROFILE % seconds, str(seconds + 10)],
        stdout=subprocess.PIPE)


def stall(pool, args, slow):
    """K viewers, with one more behind the slow link if SLOW: the largest
    deviation of their arrivals before it joins and while it streams."""
    server = (args.url, args.ca, args.user, args.password)
    seconds, join_at = 30, 4.0
    skipped0 = skipped(pool, server)
    t0 = time.monotonic()
    pending = run_clients(pool, server, [(i * 0.2 / STALL_VIEWERS, PROFILE % seconds, {})
                                         for i in range(STALL_VIEWERS)])
    slow_result = None
    if slow:
        time.sleep(join_at)
        viewer = slow_viewer(args, seconds - join_at)
        slow_result = json.loads(viewer.communicate()[0] or b"{}")
    results = collect(pending)
    before, during = [], []
    for r in results:
        # After the join's catch-up of the kept key frame.
        base = [a * 1000 - ts for a, ts in r["blocks"] if t0 + 2.5 <= a < t0 + join_at]
        if not base:
            continue
        reference = statistics.median(base)
        before.append(deviation_ms(r["blocks"], t0 + 2.5, t0 + join_at, reference))
        during.append(deviation_ms(r["blocks"], t0 + join_at + 1.0, t0 + seconds, reference))
    return (max(before, default=-1), max(during, default=-1), viewers_held(results, seconds),
            skipped(pool, server) - skipped0, slow_result)


def stall_part(pool, args, out):
    out("\n== A viewer behind a slow link (%s) among %d on loopback, against the same "
        "viewers without it" % (args.slow_link, STALL_VIEWERS))
    without = stall(pool, args, False)
    with_it = stall(pool, args, True)
    for name, (before, during, held, skips, slow) in (("without it:", without), ("with it:", with_it)):
        out("%-12s largest arrival deviation %.1f ms before it joins, %.1f ms while it streams; "
            "%d of %d held; %d frames skipped%s"
            % (name, before, during, held, STALL_VIEWERS, skips,
               "; the slow viewer: status %s, %d video frames of %d s, %.1f kB/s"
               % (slow.get("status"), slow.get("frames", 0), slow.get("seconds", 0),
                  slow.get("bytes", 0) / 1000.0 / max(1, slow.get("seconds", 1))) if slow else ""))
    change = with_it[1] - without[1]
    out("change of the largest deviation with the slow viewer: %.1f ms (ratio %.2f to the "
        "%.0f ms bound)" % (change, abs(change) / STALL_BOUND_MS, STALL_BOUND_MS))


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


def start_part(pool, args, out):
    server = (args.url, args.ca, args.user, args.password)
    out("\n== Start of a viewer joining a running source, against a trivial CGI (medians)")
    first, key, trivial_first, joins, trivials = start(pool, server, args.trivial)
    out("first media byte %.1f ms, first complete key frame %.1f ms; trivial CGI first byte "
        "%.1f ms; ratios %.2f and %.2f (%d joins, %d trivial)"
        % (first, key, trivial_first, first / trivial_first, key / trivial_first, joins, trivials))


def slow_main(url, cacert, user, password, path, seconds):
    """The viewer behind the slow link: one stream, its figures as JSON."""
    t0 = time.monotonic()
    r = client((url, cacert, user, password, [(0, path, {"seconds": float(seconds)})]))[0]
    print(json.dumps({"status": r["status"], "frames": len(r["blocks"]), "bytes": r["bytes"],
                      "seconds": round(time.monotonic() - t0)}))


def main():
    if sys.argv[1:2] == ["slow"]:
        return slow_main(*sys.argv[2:8])
    parser = argparse.ArgumentParser(description="viewers of one live profile")
    for name in ("url", "ca", "user", "password", "sources", "trivial", "project-cgroup",
                 "icecast-url", "icecast-mount", "icecast-cgroup", "tee-cgroup", "slow-netns",
                 "slow-url", "slow-link"):
        parser.add_argument("--" + name, required=True)
    for name in ("lighttpd-pid", "icecast-feed-pid"):
        parser.add_argument("--" + name, type=int, required=True)
    parser.add_argument("counts", type=int, nargs="+")
    args = parser.parse_args()
    out = lambda line: print(line, flush=True)
    pool = multiprocessing.get_context("fork").Pool(
        max(4, -(-max(args.counts) // VIEWERS_PER_CLIENT)))
    out("load average at the start: %s; CPUs %s" % (open("/proc/loadavg").read().strip(),
                                                     sorted(os.sched_getaffinity(0))))
    parts = os.environ.get("BENCH_PARTS", "cpu stall start").split()
    if "cpu" in parts:
        cpu_part(pool, args, out)
    if "stall" in parts:
        stall_part(pool, args, out)
    if "start" in parts:
        start_part(pool, args, out)
    pool.close()
    pool.join()


if __name__ == "__main__":
    main()
