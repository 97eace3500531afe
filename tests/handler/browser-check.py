#!/usr/bin/python3
"""Visits the viewer page in a headless browser that logs in as USER, and
prints one line a visit, its fields separated by "|". Screenshots go to
OUT_DIR/NAME.png.

  play:PATH        plays until the video's time passes 1 s:
                   "play|T1|T2|DELAY|SETTINGS|VIEWERS|SNAPSHOT", its
                   currentTime then and once it advanced 1.5 s more (T2 is 0
                   if it did not within 15 s), the delay readout, the
                   settings line, the viewer count, and the size of the PNG
                   the snapshot button saved ("none" without one);
                   saves picture.png (the picture) and playing.png
  delay:PATH       plays, and reads a live stream of the same profile
                   beside it as a raw client (Basic login, RAW_QUERY):
                   "delay|READOUT|RAW|SAMPLES", the medians of the page's
                   readout and of the raw measure of the same moments (the
                   raw client's newest block less the page's currentTime,
                   modulo the key frame interval, KEY_INTERVAL s: each
                   viewer's stream starts at the key frame it joined at)
  quality:VALUE    picks VALUE in the quality menu and waits until it plays
                   again: "quality|SETTINGS"; saves quality.png
  break:NAME       while it plays, runs the shell command in $BREAK_NAME
                   (upper case), waits for the page to say a state other
                   than playing and then to play again by itself:
                   "NAME|WORDS|SECONDS", the states it said on the way
                   (each as it first came, countdown included, separated
                   by " / ") and the time from the command's end to the
                   video's time advancing again; saves NAME.png (the last
                   state said)
  relogin:         gives the user a new password in USERS_FILE, refuses the
                   login the browser is then asked for on a visit of /, and
                   reads the page it shows; puts the password back, presses
                   its "try again" and waits until the page plays:
                   "relogin|WORDS|STATUS"; saves login.png
  layout:NAME:WxHxS:PATH
                   sets the viewport to W x H CSS pixels at scale S, plays
                   PATH and checks that nothing is wider than the window,
                   and that the picture takes the width (phone) or most of
                   it (desktop): "layout|NAME|PROBLEMS" ("ok" for none);
                   saves NAME.png
  seek:F1,F2:PATH  plays PATH, then clicks the recordings' timeline at each
                   fraction F of its width in turn and waits until the
                   recording plays from there: "seek|MS1 MS2|SETTINGS", the
                   milliseconds from each click to its first picture (the
                   page's own measure) and the settings line; saves seek.png
  status:NAME:PATH waits until the page's status is final (not connecting,
                   playing or waiting): "status|TEXT|SETTINGS"; saves
                   NAME.png

Exit status 0 when every visit was made, 1 otherwise (the reason on stderr).
The browser is stopped by its PID whatever happens.

usage: browser-check.py chromium|firefox PROFILE_DIR OUT_DIR BASE_URL USER PASSWORD
                        USERS_FILE CERT VISIT...
(CERT: the server's certificate, the one the browser trusts.)
"""
import glob
import hashlib
import os
import signal
import ssl
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import websocket

import browsers
from webm_blocks import BlockTimes

kind, profile, out_dir, base_url, user, password, users_file, cert = sys.argv[1:9]
visits = sys.argv[9:]
KEY_INTERVAL = 2.0
RAW_QUERY = os.environ.get("RAW_QUERY", "resolution=640x480&fps=25&duration=60&id=99")

STATUS = '(document.getElementById("status") ? document.getElementById("status").textContent : "")'
PLAYER = 'document.querySelector("video")'
TEXT = 'document.getElementById("{}").textContent'
# The part of the video element the picture fills (the rest is letterbox).
PICTURE = f"""(() => {{
  const v = {PLAYER}, r = v.getBoundingClientRect();
  const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
  const w = v.videoWidth * scale, h = v.videoHeight * scale;
  return [r.x + (r.width - w) / 2, r.y + (r.height - h) / 2, w, h];
}})()"""
PASSING = ["", "connecting to the camera", "playing", "waiting for the picture"]
# What the layout must keep: no element past the window's right edge, and
# the picture's width against the window's.
LAYOUT = """(() => {
  const width = document.documentElement.clientWidth, problems = [];
  if (document.documentElement.scrollWidth > width)
    problems.push(`the page is ${document.documentElement.scrollWidth} px wide in ${width}`);
  for (const e of document.querySelectorAll("main *")) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.right > width + 0.5)
      problems.push(`${e.id || e.tagName} ends at ${Math.round(r.right)} of ${width}`);
  }
  const video = document.querySelector("video").getBoundingClientRect();
  if (video.width < MIN_SHARE * width)
    problems.push(`the picture is ${Math.round(video.width)} px wide of ${width}`);
  if (video.top > 50) problems.push(`the picture starts ${Math.round(video.top)} px down`);
  return problems.join("; ") || "ok";
})()"""


def wait_for(browser, expression, seconds):
    """The value of expression once truthy, polled while the browser's
    events are answered; None when time ran out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = browser.evaluate(expression)
        if value:
            return value
        browser.pump(0.2)
    return None


def save(browser, name, box=None):
    with open(os.path.join(out_dir, name + ".png"), "wb") as out:
        out.write(browser.screenshot(box))


def final_status(browser, seconds=30):
    text = wait_for(browser, f"(s => !{PASSING}.includes(s) && s)({STATUS})", seconds)
    if text is None:
        raise RuntimeError(f"the page's status stayed '{browser.evaluate(STATUS)}'")
    return text


def playing(browser, seconds=40):
    """Waits until the video plays (its time passed 1 s, the page says so)
    and returns its currentTime."""
    first = wait_for(browser, f"{PLAYER} && !{PLAYER}.paused && {PLAYER}.currentTime > 1"
                              f" && {STATUS} === 'playing' && {PLAYER}.currentTime", seconds)
    if first is None:
        raise RuntimeError(f"the video did not play; the page says: {browser.evaluate(STATUS)}")
    return first


def plays_on(browser, first, seconds=15):
    """The video's time once it passed FIRST + 1.5, or 0."""
    return wait_for(browser, f"!{PLAYER}.paused && {PLAYER}.currentTime > {first} + 1.5"
                             f" && {PLAYER}.currentTime", seconds) or 0


def snapshot(browser):
    """Presses the snapshot button: the size of the PNG saved, or 'none'."""
    browser.evaluate('document.getElementById("snapshot").click()')
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for path in glob.glob(os.path.join(profile, "downloads", "*.png")):
            with open(path, "rb") as image:
                head = image.read(24)
            if len(head) == 24 and head[:8] == b"\x89PNG\r\n\x1a\n":
                return "%dx%d" % struct.unpack(">II", head[16:24])
        browser.pump(0.2)
    return "none"


def play(browser):
    first = playing(browser)
    # A loaded machine can stall the stream for a moment: what counts is
    # that the time advances, within a bound, and that the picture is
    # taken while it plays (a stalled video is dimmed by the browser).
    second = plays_on(browser, first)
    if wait_for(browser, f"{PLAYER}.readyState >= 3 && {PLAYER}.videoWidth > 0"
                         f" && {STATUS} === 'playing' && {TEXT.format('settings')}.includes('fps')",
                15) is None:
        raise RuntimeError(f"the video stopped playing; the page says: {browser.evaluate(STATUS)}")
    browser.pump(0.5)
    delay, settings, viewers = (browser.evaluate(TEXT.format(name))
                                for name in ("delay", "settings", "viewers"))
    save(browser, "picture", browser.evaluate(PICTURE))
    save(browser, "playing")
    return f"play|{first:.2f}|{second:.2f}|{delay}|{settings}|{viewers}|{snapshot(browser)}"


def raw_client(stop, newest):
    """Reads a live stream on the players' Basic login, keeping the newest
    block's time (s) in newest[0] as its bytes come."""
    blocks = BlockTimes()
    auth = urllib.request.HTTPBasicAuthHandler()
    auth.add_password("tarven-stream", base_url, user, password)
    tls = urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cert))
    with urllib.request.build_opener(auth, tls).open(f"{base_url}/basic/stream?{RAW_QUERY}",
                                                     timeout=30) as response:
        while not stop.is_set() and (chunk := response.read1(65536)):
            times = blocks.feed(chunk)
            if times:
                newest[0] = max(newest[0] or 0, max(times))


def delay(browser):
    stop, newest = threading.Event(), [None]
    client = threading.Thread(target=raw_client, args=(stop, newest), daemon=True)
    client.start()
    try:
        playing(browser)
        # Past the joiners' first bursts, and the page back at the edge.
        browser.pump(3)
        readouts, raws = [], []
        for _ in range(24):
            sample = browser.evaluate(f"[{PLAYER}.currentTime, {TEXT.format('delay')}]")
            if newest[0] is not None and sample[1]:
                readouts.append(float(sample[1].split()[0]))
                raws.append((newest[0] - sample[0]) % KEY_INTERVAL)
            browser.pump(0.25)
    finally:
        stop.set()
    if not readouts:
        raise RuntimeError("no delay readout beside the raw client's stream")
    return f"delay|{statistics.median(readouts):.3f}|{statistics.median(raws):.3f}|{len(raws)}"


def quality(browser, value):
    playing(browser)
    browser.evaluate(f"""(() => {{ const menu = document.getElementById("quality");
      menu.value = "{value}"; menu.dispatchEvent(new Event("change")); }})()""")
    width, fps = value.split("x")[0], value.split("@")[1]
    # The new stream's own size and rate, once it has played a second.
    settings = wait_for(browser, f"{PLAYER}.currentTime > 1 && {STATUS} === 'playing' && "
                                 f"(s => s.startsWith('{width}×') && s.includes('{fps} fps') && s)"
                                 f"({TEXT.format('settings')})", 40)
    save(browser, "quality")
    return f"quality|{settings or browser.evaluate(TEXT.format('settings'))}"


def break_in(browser, name):
    playing(browser)
    subprocess.run(["sh", "-c", os.environ["BREAK_" + name.upper()]], check=True)
    broken = time.monotonic()
    said = []
    # Each state it passes through until it plays again by itself (its
    # time advancing from a new stream's start); the screenshot is the
    # last one's.
    while time.monotonic() - broken < 60:
        text, again = browser.evaluate(f"[{STATUS}, {STATUS} === 'playing' && "
                                       f"!{PLAYER}.paused && {PLAYER}.currentTime > 0.5]")
        if said and again:
            return f"{name}|{' / '.join(said)}|{time.monotonic() - broken:.1f}"
        if text not in PASSING and not any(text.split(" in ")[0] == s.split(" in ")[0]
                                           for s in said):
            said.append(text)
            save(browser, name)
        browser.pump(0.1)
    raise RuntimeError(f"after '{' / '.join(said)}' the page did not play again; it says: "
                       f"{browser.evaluate(STATUS)}")


def relogin(browser):
    with open(users_file) as users:
        kept = users.read()
    digest = hashlib.sha256(f"{user}:tarven-stream:not-{password}".encode()).hexdigest()
    with open(users_file, "w") as users:
        users.write(f"{user}:tarven-stream:{digest}\n")
    browser.refuse_login = True
    browser.navigate(base_url + "/")
    words = wait_for(browser, f'document.getElementById("retry") && {STATUS}', 20)
    save(browser, "login")
    with open(users_file, "w") as users:
        users.write(kept)
    browser.refuse_login = False
    browser.evaluate('document.getElementById("retry").click()')
    # What playing() saw: read again, a slow machine's next stall may show.
    playing(browser)
    return f"relogin|{words}|playing"


def layout(browser, name, size, path):
    width, height, scale = (int(n) for n in size.split("x"))
    browser.set_viewport(width, height, scale)
    browser.navigate(base_url + path)
    playing(browser)
    wait_for(browser, f"{TEXT.format('settings')}.includes('fps')", 10)
    browser.pump(0.5)
    problems = browser.evaluate(LAYOUT.replace("MIN_SHARE", "0.95" if width < 600 else "0.6"))
    save(browser, name)
    return f"layout|{name}|{problems}"


CLICK_TIMELINE = """(() => {{
  const t = document.getElementById("timeline"), r = t.getBoundingClientRect();
  delete document.querySelector("video").dataset.shownAfter;
  t.dispatchEvent(new MouseEvent("click", {{ clientX: r.left + r.width * {}, clientY: r.top + 2,
                                           bubbles: true }}));
  return true;
}})()"""


def seek(browser, fractions, path):
    browser.navigate(base_url + path)
    playing(browser)
    if wait_for(browser, '!document.getElementById("recordings").hidden', 40) is None:
        raise RuntimeError("the page lists no recordings")
    times = []
    for fraction in fractions.split(","):
        browser.evaluate(CLICK_TIMELINE.format(float(fraction)))
        shown = wait_for(browser, f"{PLAYER}.dataset.shownAfter && {STATUS} === 'playing'"
                                  f" && {PLAYER}.dataset.shownAfter", 30)
        if shown is None:
            raise RuntimeError(f"the recording did not play; the page says: {browser.evaluate(STATUS)}")
        times.append(shown)
    plays_on(browser, browser.evaluate(f"{PLAYER}.currentTime"), 10)
    save(browser, "seek")
    return f"seek|{' '.join(times)}|{browser.evaluate(TEXT.format('settings'))}"


def status(browser, name, path):
    browser.navigate(base_url + path)
    text = final_status(browser)
    save(browser, name)
    return f"status|{text}|{browser.evaluate(TEXT.format('settings'))}"


# A timeout's SIGTERM unwinds too, so that the browser is stopped.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def visit(browser, action, argument):
    if action == "relogin":
        return relogin(browser)
    if action == "quality":
        return quality(browser, argument)
    if action == "break":
        return break_in(browser, argument)
    if action == "layout":
        return layout(browser, *argument.split(":", 2))
    if action == "status":
        return status(browser, *argument.split(":", 1))
    if action == "seek":
        return seek(browser, *argument.split(":", 1))
    browser.navigate(base_url + argument)
    return play(browser) if action == "play" else delay(browser)


def main():
    browser = browsers.start(kind, profile, user, password, cert)
    try:
        browser.connect()
        for each in visits:
            print(visit(browser, *each.split(":", 1)), flush=True)
        return 0
    except (RuntimeError, OSError, subprocess.CalledProcessError,
            websocket.WebSocketException) as error:
        print(f"{kind}: {error}", file=sys.stderr)
        return 1
    finally:
        browser.stop()


sys.exit(main())
