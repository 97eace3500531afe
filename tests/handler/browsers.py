"""Headless Chromium and Firefox ESR, each driven over its own protocol
(Chromium's DevTools pipe, Firefox's WebDriver BiDi websocket), with one
page each: navigate, evaluate, screenshot, and the login the page asks for
answered with the given user (or refused, once refuse_login is set), over
HTTPS trusting the server's own certificate alone; the viewport's size and
scale set (a phone's or a desktop's); downloads saved into the profile's
folder "downloads". Each
is started by its constructor and stopped by its PID with stop(); between
calls, pump() answers the browser's events.
"""
import base64
import fcntl
import hashlib
import json
import os
import re
import select
import subprocess
import time

import websocket

WIDTH, HEIGHT = 1280, 800


def high_pipe():
    """A pipe whose ends lie above 4, so that placing them at 3 and 4 in
    the child clobbers neither."""
    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
        os.close(fd)
    return ends


class Browser:
    refuse_login = False

    def stop(self):
        """Stops the browser by its PID."""
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Chromium(Browser):
    """One page of Chromium, spoken to with NUL-ended JSON messages over
    the two pipes of --remote-debugging-pipe (its fds 3 and 4). Every
    request pauses until continued, so that login challenges come here."""

    def __init__(self, profile, user, password, cert):
        self.user, self.password, self.profile = user, password, profile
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
                 f"--window-size={WIDTH},{HEIGHT}",
                 # The server's own certificate, by its key, and no other.
                 "--ignore-certificate-errors-spki-list=" + spki_hash(cert)]
        if os.getuid() == 0:
            flags.append("--no-sandbox")
        self.log = os.path.join(profile, "chromium.log")
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile]
            + flags + ["about:blank"],
            preexec_fn=place_pipes, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
            stderr=open(self.log, "w"))
        os.close(to_browser)
        os.close(from_browser)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def connect(self):
        self.call("Browser.setDownloadBehavior", behavior="allow",
                  downloadPath=os.path.join(self.profile, "downloads"))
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
                      {"response": "ProvideCredentials", "username": self.user,
                       "password": self.password})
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

    def set_viewport(self, width, height, scale):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=scale, mobile=scale > 1)

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression,
                         returnByValue=True)["result"].get("value")

    def screenshot(self, box=None):
        params = {"format": "png"}
        if box:
            params["clip"] = dict(zip(("x", "y", "width", "height"), box), scale=1)
        return base64.b64decode(self.call("Page.captureScreenshot", **params)["data"])


class Firefox(Browser):
    """One tab of Firefox ESR over WebDriver BiDi (its remote-debugging
    websocket). Login challenges are intercepted and answered here."""

    def __init__(self, profile, user, password, cert):
        self.user, self.password = user, password
        self.log = os.path.join(profile, "firefox.log")
        # The server's own certificate, in the profile's certificate store
        # (NSS's certutil) as the one issuer trusted for servers: Firefox
        # refuses a self-signed certificate trusted only as a peer ("P").
        subprocess.run(["certutil", "-N", "-d", "sql:" + profile, "--empty-password"], check=True)
        subprocess.run(["certutil", "-A", "-d", "sql:" + profile, "-n", "stream server",
                        "-t", "C,,", "-i", cert], check=True)
        # The Remote Agent's recommended preferences keep Firefox from
        # calling out; these keep its first start quiet and let it play.
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            for name, value in [("browser.shell.checkDefaultBrowser", "false"),
                                ("datareporting.policy.dataSubmissionEnabled", "false"),
                                ("toolkit.telemetry.reportingpolicy.firstRun", "false"),
                                ("app.update.auto", "false"),
                                ("media.autoplay.default", "0"),
                                ("browser.download.folderList", "2"),
                                ("browser.download.useDownloadDir", "true"),
                                ("browser.download.dir",
                                 json.dumps(os.path.join(profile, "downloads")))]:
                prefs.write(f'user_pref("{name}", {value});\n')
        self.process = subprocess.Popen(
            ["firefox-esr", "--headless", "--remote-debugging-port=0", "--profile", profile,
             "--no-remote", "about:blank"],
            stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        self.next_id = 0

    def connect(self):
        address = None
        deadline = time.monotonic() + 30
        while address is None and time.monotonic() < deadline:
            time.sleep(0.2)
            with open(self.log) as lines:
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
                   "credentials": {"type": "password", "username": self.user,
                                   "password": self.password}})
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

    def set_viewport(self, width, height, scale):
        self.call("browsingContext.setViewport", context=self.context,
                  viewport={"width": width, "height": height}, devicePixelRatio=scale)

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


def spki_hash(cert):
    """The base64 SHA-256 of the public key of the PEM certificate cert."""
    key = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"],
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                         capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def start(kind, profile, user, password, cert):
    return (Chromium if kind == "chromium" else Firefox)(profile, user, password, cert)
