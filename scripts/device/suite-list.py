#!/usr/bin/python3
"""Sub-step of scripts/device-test. Writes the device's copy of the suite
(sourced by scripts/device/guest-suite) from `meson introspect --tests`:
one run_test line per test, with the test's environment and time limit,
run from the build folder as meson does."""
import json
import shlex
import sys

# Tests that need what a device does not have: this machine's build tools,
# or a web browser or desktop players (clients of the device, not parts of
# it).
NOT_ON_DEVICE = {
    "consumer": "builds a handler with the cross compilers and meson install, "
                "which a device does not have",
    "stream-browser": "plays the page in Chromium, a client that a device does not run",
    "stream-players": "plays the stream in ffmpeg, GStreamer and mpv, clients that a device "
                      "does not run",
}

# The device is emulated in software, several times slower than the
# machines the suite's time limits are set for.
TIMEOUT_MULTIPLIER = 3

build, tests_json = sys.argv[1:3]
print("cd " + shlex.quote(build))
for test in json.load(open(tests_json)):
    name = test["name"]
    if name in NOT_ON_DEVICE:
        print("not_here", shlex.quote(name), shlex.quote(NOT_ON_DEVICE[name]))
        continue
    command = ["env"] + ["%s=%s" % item for item in test["env"].items()] + test["cmd"]
    if test["workdir"]:
        command = ["env", "-C", test["workdir"]] + command
    print("run_test", shlex.quote(name), int(test["timeout"] or 30) * TIMEOUT_MULTIPLIER,
          " ".join(shlex.quote(word) for word in command))
