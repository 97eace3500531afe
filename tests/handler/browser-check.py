#!/usr/bin/python3
"""Visits the viewer page in a headless browser, logging in through the
browser's own protocol (Chromium's DevTools pipe, Firefox's WebDriver BiDi),
and prints one line a visit:

  play:PATH      plays until the video's time passes 1 s: "play T1 T2 DELAY",
                 its currentTime twice, 2 s apart, and the delay readout;
                 saves the picture to OUT_DIR/picture.png and the whole page
                 to OUT_DIR/page.png
  status:PATH    waits until the page's status is final (not connecting,
                 playing or waiting): "status TEXT"
  relogin:       gives the user a new password in USERS_FILE, refuses the
                 login the browser is then asked for and plays again (the
                 form's Play): "status TEXT"

Exit status 0 when every visit was made, 1 otherwise (the reason on stderr).
The browser is stopped by its PID whatever happens.

usage: browser-check.py chromium|firefox PROFILE_DIR OUT_DIR BASE_URL USER PASSWORD
                        USERS_FILE VISIT...
"""
import base64
import fcntl
import json
import os
import re
import select
import subprocess
import sys
import time

import websocket

kind, profile, out_dir, base_url, user, password, users_file = sys.argv[1:8]
visits = sys.argv[8:]
WIDTH, HEIGHT = 1024, 768
log = open(os.path.join(profile, kind + ".log"), "w")


def high_pipe():
    """A pipe whose ends lie above 4, so that placing them at 3 and 4 in
    the child clobbers neither."""
    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
        os.close(fd)
    return ends


class Chromium:
    """One page of Chromium, spoken to with NUL-ended JSON messages over
    the two pipes of --remote-debugging-pipe (its fds 3 and 4). Every
    request pauses until continued, so that login challenges come here."""

    def __init__(self):
        to_browser, self.out = high_pipe()
        self.inp, from_browser = high_pipe()

        def place_pipes():
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        # A fresh profile that calls nowhere; the sandbox cannot run as root.
        flags = ["--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage",
                 "--autoplay-policy=no-user-gesture-required",
                 f"--window-size={WIDTH},{HEIGHT}"]
        if os.getuid() == 0:
            flags.append("--no-sandbox")
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile]
            + flags + ["about:blank"],
            preexec_fn=place_pipes, pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=log)
        os.close(to_browser)
        os.close(from_browser)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        self.refuse_login = False

    def connect(self):
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]
        self.call("Page.enable")
        self.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])

    def send(self, method, params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session is not None:
            message["sessionId"] = self.session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        return self.next_id

    def call(self, method, **params):
        sent = self.send(method, params)
        while True:
            reply = self.read(None)
            if reply.get("id") == sent:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.handle(reply)

    def read(self, timeout):
        while b"\0" not in self.buffer:
            if not select.select([self.inp], [], [], timeout)[0]:
                return None
            chunk = os.read(self.inp, 65536)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def handle(self, message):
        method, params = message.get("method"), message.get("params", {})
        if method == "Fetch.requestPaused":
            self.send("Fetch.continueRequest", {"requestId": params["requestId"]})
        elif method == "Fetch.authRequired":
            answer = ({"response": "CancelAuth"} if self.refuse_login else
                      {"response": "ProvideCredentials", "username": user, "password": password})
            self.send("Fetch.continueWithAuth", {"requestId": params["requestId"],
                                                 "authChallengeResponse": answer})

    def pump(self, seconds):
        """Answers the browser's events for this long."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            message = self.read(left)
            if message is not None:
                self.handle(message)

    def navigate(self, url):
        self.call("Page.navigate", url=url)

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression,
                         returnByValue=True)["result"].get("value")

    def screenshot(self, box=None):
        params = {"format": "png"}
        if box:
            params["clip"] = dict(zip(("x", "y", "width", "height"), box), scale=1)
        return base64.b64decode(self.call("Page.captureScreenshot", **params)["data"])


class Firefox:
    """One tab of Firefox ESR over WebDriver BiDi (its remote-debugging
    websocket). Login challenges are intercepted and answered here."""

    def __init__(self):
        # The Remote Agent's recommended preferences keep Firefox from
        # calling out; these keep its first start quiet and let it play.
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            for name, value in [("browser.shell.checkDefaultBrowser", "false"),
                                ("datareporting.policy.dataSubmissionEnabled", "false"),
                                ("toolkit.telemetry.reportingpolicy.firstRun", "false"),
                                ("app.update.auto", "false"),
                                ("media.autoplay.default", "0")]:
                prefs.write(f'user_pref("{name}", {value});\n')
        self.process = subprocess.Popen(
            ["firefox-esr", "--headless", "--remote-debugging-port=0", "--profile", profile,
             "--no-remote", "about:blank"],
            stdout=log, stderr=subprocess.STDOUT)
        self.next_id = 0
        self.refuse_login = False

    def connect(self):
        address = None
        deadline = time.monotonic() + 30
        while address is None and time.monotonic() < deadline:
            time.sleep(0.2)
            with open(log.name) as lines:
                found = re.search(r"WebDriver BiDi listening on (ws://\S+)", lines.read())
            address = found and found.group(1)
        if address is None:
            raise RuntimeError("Firefox did not open its remote-debugging port")
        self.socket = websocket.create_connection(address + "/session", timeout=30,
                                                   suppress_origin=True)
        self.call("session.new", capabilities={})
        self.context = self.call("browsingContext.getTree")["contexts"][0]["context"]
        self.call("browsingContext.setViewport", context=self.context,
                  viewport={"width": WIDTH, "height": HEIGHT})
        self.call("session.subscribe", events=["network.authRequired"])
        self.call("network.addIntercept", phases=["authRequired"])

    def call(self, method, **params):
        self.next_id += 1
        sent = self.next_id
        self.socket.send(json.dumps({"id": sent, "method": method, "params": params}))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") == sent:
                if reply.get("type") == "error":
                    raise RuntimeError(f"{method}: {reply.get('error')}: {reply.get('message')}")
                return reply["result"]
            self.handle(reply)

    def handle(self, message):
        if message.get("method") != "network.authRequired":
            return
        request = message["params"]["request"]["request"]
        self.next_id += 1
        answer = ({"action": "cancel"} if self.refuse_login else
                  {"action": "provideCredentials",
                   "credentials": {"type": "password", "username": user, "password": password}})
        self.socket.send(json.dumps({"id": self.next_id, "method": "network.continueWithAuth",
                                     "params": {"request": request, **answer}}))

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.socket.settimeout(left)
            try:
                self.handle(json.loads(self.socket.recv()))
            except websocket.WebSocketTimeoutException:
                pass
        self.socket.settimeout(30)

    def navigate(self, url):
        self.call("browsingContext.navigate", context=self.context, url=url, wait="none")

    def evaluate(self, expression):
        # As JSON: BiDi would give an array as a tree of typed values.
        result = self.call("script.evaluate", expression=f"JSON.stringify({expression})",
                           awaitPromise=False, target={"context": self.context})
        if result.get("type") == "exception":
            raise RuntimeError(f"{expression}: {result['exceptionDetails'].get('text')}")
        value = result["result"].get("value")
        return None if value is None else json.loads(value)

    def screenshot(self, box=None):
        params = {"context": self.context}
        if box:
            params["clip"] = {"type": "box", **dict(zip(("x", "y", "width", "height"), box))}
        return base64.b64decode(self.call("browsingContext.captureScreenshot", **params)["data"])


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
    browser.pump(2)
    second = browser.evaluate(f"!{PLAYER}.paused && {PLAYER}.currentTime")
    delay = browser.evaluate('document.getElementById("delay").textContent')
    with open(os.path.join(out_dir, "picture.png"), "wb") as out:
        out.write(browser.screenshot(browser.evaluate(PICTURE)))
    with open(os.path.join(out_dir, "page.png"), "wb") as out:
        out.write(browser.screenshot())
    return f"play {first:.2f} {second:.2f} {delay}"


def relogin(browser):
    digest = subprocess.run(["md5sum"], input=f"{user}:tarven-stream:not-{password}".encode(),
                            capture_output=True, check=True).stdout.split()[0].decode()
    with open(users_file, "w") as users:
        users.write(f"{user}:tarven-stream:{digest}\n")
    browser.refuse_login = True
    browser.evaluate('document.getElementById("options").requestSubmit()')
    return "status " + final_status(browser)


def main():
    browser = Chromium() if kind == "chromium" else Firefox()
    try:
        browser.connect()
        for visit in visits:
            action, path = visit.split(":", 1)
            if action == "relogin":
                print(relogin(browser), flush=True)
                continue
            browser.navigate(base_url + path)
            print(play(browser) if action == "play" else "status " + final_status(browser),
                  flush=True)
        return 0
    except (RuntimeError, OSError, websocket.WebSocketException) as error:
        print(f"{kind}: {error}", file=sys.stderr)
        return 1
    finally:
        browser.process.terminate()
        try:
            browser.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.process.kill()
            browser.process.wait()


sys.exit(main())
