"""The run from start to end: the warm-up, the load, the stop, the checks
and the figures."""

import os
import random
import re
import secrets
import select
import signal
import subprocess
import sys
import threading
import time
from time import monotonic as clock

from loadrun import checks, figures, http_client, options
from loadrun.faults import Churn, Storm, restart_lighttpd
from loadrun.http_client import Reader, request_bytes
from loadrun.sessions import HANDLER_GRACE, STALL_HOLD, Run, Session, client_loop, outcome, run_session
from loadrun.watch import Monitor, Tail


def stop_lighttpd(pid, wait=10):
    """Stops lighttpd by its PID and waits until it is gone."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGTERM)
        if not select.select([pidfd], [], [], wait)[0]:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            select.select([pidfd], [], [], wait)
    except ProcessLookupError:
        pass
    finally:
        os.close(pidfd)


def wait_for_handlers(monitor, seconds):
    """Waits a bounded time for every handler to end; True when none runs."""
    deadline = clock() + seconds
    while monitor.live_handlers() and clock() < deadline:
        time.sleep(0.05)
    return not monitor.live_handlers()


def syslog_sync(path, limit=15.0):
    """rsyslog writes behind the handlers: a line of our own, once it is
    in the file, comes after all of theirs."""
    marker = "load-sync-%s" % secrets.token_hex(8)
    subprocess.run(["logger", "-p", "authpriv.notice", "-t", "tarven-load", marker], check=True)
    deadline = clock() + limit
    while clock() < deadline:
        with open(path, errors="replace") as f:
            if marker in f.read():
                return True
        time.sleep(0.1)
    return False


def drive(args, run, churn, storm):
    """The load itself: clients, the audio file's churn, the storm and one
    graceful restart, all bounded; then one lone session to read the
    count from."""
    clients = [threading.Thread(target=client_loop, args=(run,), daemon=True)
               for _ in range(args.concurrency)]
    for t in clients + [churn, storm]:
        t.start()
    restart_at = run.t0 + args.seconds * 0.45
    while clock() < restart_at:
        time.sleep(0.1)
    restart_lighttpd(run, args.lighttpd_pid)
    bound = run.stop_at + 30 + STALL_HOLD + HANDLER_GRACE
    for t in clients:
        t.join(max(0, bound - clock()))
        if t.is_alive():
            run.problem("a client did not end in time")
    storm.stop()
    churn.stop()
    if not wait_for_handlers(run.monitor, HANDLER_GRACE):
        run.problem("handlers still running after the clients ended: %s"
                    % [h.pid for h in run.monitor.live_handlers()])
    probe = lone_session(run)
    wait_for_handlers(run.monitor, HANDLER_GRACE)
    return probe, scrape_metrics(run)


def scrape_metrics(run):
    """The metrics page's samples, or None when it is not answered."""
    uri = "/metrics"
    try:
        with http_client.connect(run.port, 10) as sock:
            sock.sendall(request_bytes(run.port, uri, run.auth.header(uri)))
            reader = Reader(sock)
            status, _, _ = reader.head()
            body = b"".join(reader.pieces())
    except (OSError, EOFError, ValueError) as e:
        run.problem("metrics: %s: %s" % (type(e).__name__, e))
        return None
    if status != 200:
        run.problem("metrics: status %s" % status)
        return None
    return checks.parse_metrics(body.decode())


def lone_session(run):
    """One ordinary session of a second, added to the run and run at once
    in this thread."""
    s = Session(len(run.sessions), "full", random.Random(0))
    s.duration = 1
    run.sessions.append(s)
    run_session(run, s)
    return s


def warm_up(run):
    """One session before the load, so GStreamer's registry exists and the
    rig is known to work."""
    s = lone_session(run)
    if s.status != 200:
        raise SystemExit("the first session failed: %s" % (s.status or s.error))
    wait_for_handlers(run.monitor, HANDLER_GRACE)


def print_problems(problems, each=5):
    """The first few problems of each kind (told by their first words)."""
    kinds = {}
    for p in problems:
        kinds.setdefault(" ".join(re.sub(r"\d+", "N", p).split()[:3]), []).append(p)
    for group in kinds.values():
        for p in group[:each]:
            print("  " + p)
        if len(group) > each:
            print("  ... and %d more like it" % (len(group) - each))


def main(argv):
    """Runs the load and checks it (exit status 0 when every check holds),
    or answers a --print-setting."""
    args = options.parse_args(argv)
    if args.print_setting is not None:
        print(options.shell_setting(args))
        return 0
    # A stop from outside still stops lighttpd and the handlers (finally).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    print("seed %d (replay: scripts/load%s --seed %d)" % (args.seed, " --long" if args.long else "", args.seed))
    print("%d clients, at most %d sessions, %d s of sessions" % (args.concurrency, args.sessions, args.seconds))
    audio_conf = os.path.join(args.conf_dir, "audio.conf")
    audit_path = os.path.join(args.run_dir, "audit.log")
    codec = re.search(r"^codec=(\S+)", open(audio_conf).read(), re.M)[1]
    tails = {"audit": Tail(audit_path), "console": Tail(os.path.join(args.run_dir, "handler.log")),
             "access": Tail(args.auth_log)}
    monitor = Monitor(args.lighttpd_pid, list(tails.values()))
    http_client.trust(args.cacert)
    run = Run(args, int(args.url.rsplit(":", 1)[1]), monitor)
    problems = run.problems
    try:
        churn = Churn(run, audio_conf, codec)
        storm = Storm(run)
        monitor.start()
        warm_up(run)
        watched = (args.conf_dir, args.run_dir)
        names_before = {folder: set(os.listdir(folder)) for folder in watched}
        probe, metrics = drive(args, run, churn, storm)
    finally:
        stop_lighttpd(args.lighttpd_pid)
        for h in monitor.live_handlers():
            monitor.signal(h, signal.SIGKILL)
        monitor.stop()
    if not syslog_sync(args.auth_log):
        problems.append("rsyslog did not write a line of the run's own within 15 s")
    tails["access"].poll()

    # What became of each session, once, for the checks and the figures.
    outcomes = {s.id: outcome(s, churn) for s in run.sessions}
    handlers = checks.handler_of_session(monitor)
    audit = checks.parse_audit([l for l in tails["audit"].lines], problems)
    access = checks.parse_access(tails["access"].lines)
    # Counted before check_records takes the lines it matches.
    created = sum(1 for lines in access.values() if lines[0][0] == "created")
    applied = checks.parse_applied(tails["console"].lines)
    checks.check_sessions(run, outcomes, handlers, problems)
    checks.check_storm(run, storm, churn, problems)
    records = checks.check_records(run, outcomes, audit, access, handlers, problems)
    counts = checks.check_active_counts(run, audit, handlers, problems)
    checks.check_probe(probe, audit, problems)
    latencies = checks.check_settings(run, churn, applied, handlers, problems)
    killed = {s.handler_pid for s in run.sessions if outcomes[s.id] == "kill"}
    checks.check_lighttpd_log(os.path.join(args.run_dir, "error.log"), killed, problems)
    checks.check_leftovers(args, audit_path, names_before, problems)
    metric_figures = checks.check_metrics(run, outcomes, storm, created, metrics, problems)
    figures.metrics(metric_figures)
    figures.figures(run, outcomes, churn, storm, records, counts, latencies, handlers)
    if problems:
        print("\nFAILED: %d problems (seed %d); all of them in %s/problems.txt"
              % (len(problems), args.seed, args.run_dir))
        with open(os.path.join(args.run_dir, "problems.txt"), "w") as f:
            f.writelines(p + "\n" for p in problems)
        print_problems(problems)
        return 1
    print("\nall checks hold")
    return 0
