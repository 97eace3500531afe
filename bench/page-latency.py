#!/usr/bin/python3
"""The viewer page's delay behind live in each browser, beside a raw
client's lag in the same run: for RUN seconds the page plays a live stream
at 640x480, 25 fps with audio, and a raw client reads another; at STALL_AT
every handler of the server is stopped (SIGSTOP) for STALL seconds. The
page's delay is its own readout, sampled every 0.25 s; the raw client's lag
is, at each block, the time since its first block came less the media
time since that block. Prints median and maximum of the whole
run and of the time after the stall (from 2 s after it).

usage: page-latency.py BASE_URL USER PASSWORD LIGHTTPD_PID WORK_DIR CERT
(CERT: the server's certificate, the only one trusted.)
"""
import os
import signal
import ssl
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "handler"))
import browsers  # noqa: E402
from webm_blocks import BlockTimes  # noqa: E402

base_url, user, password, server_pid, work, cert = sys.argv[1:7]
RUN, STALL_AT, STALL = 60, 30, 1
QUERY = "resolution=640x480&fps=25&audio=yes&mode=live&duration=75"


def raw_client(stream_id, start, samples):
    # urllib speaks no SHA-256 digest: the raw client is a player, on the
    # players' Basic login.
    auth = urllib.request.HTTPBasicAuthHandler()
    auth.add_password("tarven-stream", base_url, user, password)
    tls = urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cert))
    with urllib.request.build_opener(auth, tls).open(f"{base_url}/basic/stream?{QUERY}&id={stream_id}") as response:
        parser, first = BlockTimes(), None
        while time.monotonic() - start < RUN and (chunk := response.read1(65536)):
            now = time.monotonic()
            for media in parser.feed(chunk):
                first = first or (now, media)
                samples.append((now - start, (now - first[0]) - (media - first[1])))


def stall_handlers():
    """Stops every CGI child of lighttpd (found by its parent's PID) for STALL s."""
    with open(f"/proc/{server_pid}/task/{server_pid}/children") as children:
        pids = [int(pid) for pid in children.read().split()]
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    time.sleep(STALL)
    for pid in pids:
        os.kill(pid, signal.SIGCONT)


def measure(kind, stream_id):
    profile = os.path.join(work, kind)
    os.mkdir(profile)
    browser = browsers.start(kind, profile, user, password, cert)
    page, raw = [], []
    try:
        browser.connect()
        start = time.monotonic()
        browser.navigate(f"{base_url}/?{QUERY}&id={stream_id}")
        client = threading.Thread(target=raw_client, args=(stream_id + 1, start, raw))
        client.start()
        stall = threading.Timer(STALL_AT, stall_handlers)
        stall.start()
        while (now := time.monotonic() - start) < RUN:
            text = browser.evaluate('document.getElementById("delay").textContent')
            if text:
                page.append((now, float(text.split()[0])))
            browser.pump(0.25)
        status = browser.evaluate('document.getElementById("status").textContent')
        stall.join()
        client.join()
    finally:
        browser.stop()
    return page, raw, status


def summary(samples, since=0):
    values = [delay for at, delay in samples if at >= since]
    if not values:
        return "no samples"
    return f"median {statistics.median(values):.2f} s, max {max(values):.2f} s ({len(values)} samples)"


# SIGTERM unwinds too, so that the browser is stopped.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def main():
    print(f"{QUERY}, {RUN} s, all handlers stopped for {STALL} s at {STALL_AT} s")
    for number_, kind in enumerate(["chromium", "firefox"]):
        page, raw, status = measure(kind, 100 + 10 * number_)
        after = STALL_AT + STALL + 2
        print(f"{kind} page (status at the end: {status}):")
        print(f"  whole run:       {summary(page)}")
        print(f"  after the stall: {summary(page, after)}")
        print("raw client, same run:")
        print(f"  whole run:       {summary(raw)}")
        print(f"  after the stall: {summary(raw, after)}")


main()
