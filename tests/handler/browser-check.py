#!/usr/bin/env python3
"""Loads a page in headless Chromium, driven over its DevTools pipe, and
waits until the page's first video element plays: prints the element's
currentTime twice, some seconds apart, and saves a screenshot of the
element. Exit status 0 when both were taken, 1 otherwise (the reason on
stderr).

usage: browser-check.py CHROMIUM PROFILE_DIR URL SCREENSHOT [FLAG...]
"""
import base64
import fcntl
import json
import os
import subprocess
import sys
import time

chromium, profile, url, screenshot = sys.argv[1:5]
log = open(os.path.join(profile, "chromium.log"), "w")
flags = sys.argv[5:]


def high_pipe():
    """A pipe whose ends lie above 4, so that placing them at 3 and 4 in
    the child clobbers neither."""
    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
        os.close(fd)
    return ends


class Browser:
    """One page of Chromium, spoken to with NUL-ended JSON messages over
    the two pipes of --remote-debugging-pipe (its fds 3 and 4)."""

    def __init__(self):
        to_browser, self.out = high_pipe()
        self.inp, from_browser = high_pipe()

        def place_pipes():
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        self.process = subprocess.Popen(
            [chromium, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile]
            + flags + ["about:blank"],
            preexec_fn=place_pipes, pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=log)
        os.close(to_browser)
        os.close(from_browser)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session is not None:
            message["sessionId"] = self.session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.read()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def read(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.inp, 65536)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression,
                         returnByValue=True)["result"].get("value")


def main():
    browser = Browser()
    try:
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        browser.session = browser.call("Target.attachToTarget", targetId=target,
                                       flatten=True)["sessionId"]
        browser.call("Page.enable")
        browser.call("Page.navigate", url=url)
        player = 'document.querySelector("video")'
        times = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            now = browser.evaluate(f"{player} ? {player}.currentTime : -1")
            if now is not None and now > 1:
                times.append(now)
                if len(times) == 1:
                    time.sleep(2)
                    continue
                break
            time.sleep(0.2)
        if len(times) < 2:
            state = browser.evaluate('document.body ? document.body.innerText : ""')
            print(f"the video did not play; the page says: {state}", file=sys.stderr)
            return 1
        box = browser.evaluate(
            f"(() => {{ const r = {player}.getBoundingClientRect();"
            " return [r.x, r.y, r.width, r.height]; })()")
        shot = browser.call("Page.captureScreenshot", format="png",
                            clip={"x": box[0], "y": box[1], "width": box[2],
                                  "height": box[3], "scale": 1})
        with open(screenshot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        print(f"currentTime {times[0]:.2f} {times[1]:.2f}")
        return 0
    finally:
        browser.process.terminate()
        browser.process.wait(timeout=10)


sys.exit(main())
