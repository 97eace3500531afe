#!/usr/bin/env python3
"""CPU and memory of N viewers of one live profile, against one gst-launch
pipeline of the same encoders with a tee to N outputs, in the same run.

usage: fanout.py URL CA_CERT USER PASSWORD LIGHTTPD_PID SOURCES_DIR N [N...]
Each N: N clients stream 640x480 at 25 fps with audio through lighttpd;
after a settling time the CPU of lighttpd, its handlers and the source is
summed from /proc over a window, then the same for the tee pipeline. PSS
of one handler from /proc/PID/smaps_rollup.  Prints one line per N."""
import os, subprocess, sys, time, glob

TICK = os.sysconf("SC_CLK_TCK")
SETTLE, WINDOW = 3.0, 10.0


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def children(ppid):
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == ppid:
                found.append(int(stat.split("/")[2]))
        except (OSError, ValueError):
            pass
    return found


def source_pids(folder):
    pids = []
    for lock in glob.glob(os.path.join(folder, "*.lock")):
        try:
            pids.append(int(open(lock).read().strip()))
        except (OSError, ValueError):
            pass
    return pids


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def measure(pids_of):
    before = cpu_seconds(pids_of())
    t0 = time.monotonic()
    time.sleep(WINDOW)
    pids = pids_of()
    return (cpu_seconds(pids) - before) / (time.monotonic() - t0), pids


def viewers(url, cacert, user, password, lighttpd, sources, n):
    query = "/stream?resolution=640x480&fps=25&audio=yes&duration=%d" % int(SETTLE + WINDOW + 5)
    clients = [subprocess.Popen(["curl", "-s", "--cacert", cacert, "--digest",
                                 "-u", "%s:%s" % (user, password),
                                 "-o", "/dev/null", url + query]) for _ in range(n)]
    time.sleep(SETTLE)
    # The handlers alive at the start of the window are those measured.
    rate, pids = measure(lambda: [lighttpd] + children(lighttpd) + source_pids(sources))
    handlers = [p for p in children(lighttpd)]
    pss = pss_kib(handlers[0]) if handlers else 0
    for c in clients:
        c.wait()
    return rate, pss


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
                "audioresample", "!", "opusenc", "!", "tee", "name=a"] + outputs
    env = dict(os.environ)
    env.pop("GST_PLUGIN_SYSTEM_PATH_1_0", None)
    p = subprocess.Popen(pipeline, env=env)
    time.sleep(SETTLE)
    rate, _ = measure(lambda: [p.pid])
    p.terminate()
    p.wait()
    return rate


def main():
    url, cacert, user, password, lighttpd, sources = sys.argv[1:7]
    print("%6s %12s %12s %8s %10s" % ("N", "viewers CPU", "tee CPU", "ratio", "PSS KiB"))
    for n in map(int, sys.argv[7:]):
        rate, pss = viewers(url, cacert, user, password, int(lighttpd), sources, n)
        reference = tee(n)
        print("%6d %11.3fs %11.3fs %8.2f %10d" % (n, rate, reference, rate / reference, pss),
              flush=True)


main()
