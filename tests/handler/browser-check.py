#!/usr/bin/python3
"""Visits the viewer page in a headless browser that logs in as USER, and
prints one line a visit:

  play:PATH      plays until the video's time passes 1 s: "play T1 T2 DELAY",
                 its currentTime then and once it advanced 1.5 s more (at
                 most 15 s later; T2 is 0 if it did not), and the delay
                 readout;
                 saves the picture to OUT_DIR/picture.png and the whole page
                 to OUT_DIR/page.png
  status:PATH    waits until the page's status is final (not connecting,
                 playing or waiting): "status TEXT"
  cut:PATH       plays until the video's time passes 1 s, runs the shell
                 command in CUT_COMMAND (one that kills the handler), then
                 waits until the page's status is final: "status TEXT"
  relogin:       gives the user a new password in USERS_FILE, refuses the
                 login the browser is then asked for and plays again (the
                 form's Play): "status TEXT"

Exit status 0 when every visit was made, 1 otherwise (the reason on stderr).
The browser is stopped by its PID whatever happens.

usage: browser-check.py chromium|firefox PROFILE_DIR OUT_DIR BASE_URL USER PASSWORD
                        USERS_FILE CERT VISIT...
(CERT: the server's certificate, the one the browser trusts.)
"""
import hashlib
import os
import signal
import subprocess
import sys
import time

import websocket

import browsers

kind, profile, out_dir, base_url, user, password, users_file, cert = sys.argv[1:9]
visits = sys.argv[9:]


STATUS = 'document.getElementById("status") ? document.getElementById("status").textContent : ""'
PLAYER = 'document.querySelector("video")'
# The part of the video element the picture fills (the rest is letterbox).
PICTURE = f"""(() => {{
  const v = {PLAYER}, r = v.getBoundingClientRect();
  const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
  const w = v.videoWidth * scale, h = v.videoHeight * scale;
  return [r.x + (r.width - w) / 2, r.y + (r.height - h) / 2, w, h];
}})()"""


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


def final_status(browser):
    text = wait_for(browser, f"(s => !['', 'connecting', 'playing', 'waiting for data']"
                             f".includes(s) && s)({STATUS})", 20)
    if text is None:
        raise RuntimeError(f"the page's status stayed '{browser.evaluate(STATUS)}'")
    return text


def play(browser):
    # Playing, not only moved by the page's jumps to the live edge.
    first = wait_for(browser, f"{PLAYER} && !{PLAYER}.paused && {PLAYER}.currentTime > 1"
                              f" && {PLAYER}.currentTime", 20)
    if first is None:
        raise RuntimeError(f"the video did not play; the page says: {browser.evaluate(STATUS)}")
    # A loaded machine can stall the stream for a moment: what counts is
    # that the time advances, within a bound, and that the picture is
    # taken while it plays (a stalled video is dimmed by the browser).
    second = wait_for(browser, f"!{PLAYER}.paused && {PLAYER}.currentTime > {first} + 1.5"
                               f" && {PLAYER}.currentTime", 15)
    if wait_for(browser, f"{PLAYER}.readyState >= 3 && {PLAYER}.videoWidth > 0"
                         f" && {STATUS} === 'playing'", 15) is None:
        raise RuntimeError(f"the video stopped playing; the page says: {browser.evaluate(STATUS)}")
    browser.pump(0.5)
    delay = browser.evaluate('document.getElementById("delay").textContent')
    with open(os.path.join(out_dir, "picture.png"), "wb") as out:
        out.write(browser.screenshot(browser.evaluate(PICTURE)))
    with open(os.path.join(out_dir, "page.png"), "wb") as out:
        out.write(browser.screenshot())
    return f"play {first:.2f} {second or 0:.2f} {delay}"


def cut(browser):
    if wait_for(browser, f"{PLAYER} && !{PLAYER}.paused && {PLAYER}.currentTime > 1", 20) is None:
        raise RuntimeError(f"the video did not play; the page says: {browser.evaluate(STATUS)}")
    subprocess.run(["sh", "-c", os.environ["CUT_COMMAND"]], check=True)
    return "status " + final_status(browser)


def relogin(browser):
    digest = hashlib.sha256(f"{user}:tarven-stream:not-{password}".encode()).hexdigest()
    with open(users_file, "w") as users:
        users.write(f"{user}:tarven-stream:{digest}\n")
    browser.refuse_login = True
    browser.evaluate('document.getElementById("options").requestSubmit()')
    return "status " + final_status(browser)


# A timeout's SIGTERM unwinds too, so that the browser is stopped.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def main():
    browser = browsers.start(kind, profile, user, password, cert)
    try:
        browser.connect()
        for visit in visits:
            action, path = visit.split(":", 1)
            if action == "relogin":
                print(relogin(browser), flush=True)
                continue
            browser.navigate(base_url + path)
            print(play(browser) if action == "play" else cut(browser) if action == "cut"
                  else "status " + final_status(browser), flush=True)
        return 0
    except (RuntimeError, OSError, subprocess.CalledProcessError,
            websocket.WebSocketException) as error:
        print(f"{kind}: {error}", file=sys.stderr)
        return 1
    finally:
        browser.stop()


sys.exit(main())
