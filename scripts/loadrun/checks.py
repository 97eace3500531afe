"""The checks of every record the run left. They read the run and change
none of its records: what became of each session comes to them from
outcome(), as it does to the figures."""

import os
import re
import signal

from loadrun.http_client import USER_AGENT
from loadrun.sessions import HANDLER_GRACE, source_kill_of
from loadrun.watch import cgi_environment

# What the handler writes, as the checks read it.
ACCESS_RE = re.compile(
    r"stream-handler\[(\d+)\]: HTTP (\S+) session (created|terminated) from ([0-9.]+):(\d+)$")
AUDIT_RE = re.compile(
    r'^audit 6: user=(-|"[^"]*") remote=(-|"[^"]*") port=(\d+) event="([^"]*)" details="([^"]*)"$')
SESSION_DETAILS_RE = re.compile(r"^Id:(\d+),Proto:HTTP,Media:([A-Z+]*),UserAgent:(.*)$")
# One line per audio setting a running source applied, for all its viewers.
APPLIED_RE = re.compile(r"^<6>Source (\S+): (audio (?:on|off), volume -?\d+)$")
# A source's viewers end their streams this soon after it is killed.
SOURCE_GONE_LIMIT = 5.0

REACH_LIMIT = 2.0   # a change must reach every running stream within this


class Record:
    """One audit record, with its number and the window it was written in."""

    def __init__(self, n, t0, t1, m):
        self.n, self.t0, self.t1 = n, t0, t1
        unquote = lambda text: None if text == "-" else text[1:-1]
        self.user, self.remote = unquote(m[1]), unquote(m[2])
        self.port, self.event, self.details = int(m[3]), m[4], m[5]


def parse_audit(lines, problems):
    """The audit records of the audit file's lines; an unreadable one is a
    problem."""
    records = []
    for n, (t0, t1, text) in enumerate(lines):
        m = AUDIT_RE.match(text)
        if m is None:
            problems.append("unreadable audit record: %r" % text)
        else:
            records.append(Record(n, t0, t1, m))
    return records


def parse_access(lines):
    """(pid, port) -> ['created', 'terminated', ...] in the order received."""
    lines_by = {}
    for _, _, text in lines:
        m = ACCESS_RE.search(text)
        if m:
            lines_by.setdefault((int(m[1]), int(m[5])), []).append((m[3], m[2], m[4]))
    return lines_by


def handler_of_session(monitor):
    """session id -> the first handler seen with that id in its query."""
    by_id = {}
    for h in monitor.handlers:
        m = re.search(r"(?:^|&)id=(\d+)(?:&|$)", h.query)
        if m:
            by_id.setdefault(int(m[1]), h)
    return by_id


def parse_applied(lines):
    """(t0, t1, source's profile, setting) of each setting a source applied."""
    applied = []
    for t0, t1, text in lines:
        m = APPLIED_RE.match(text)
        if m:
            applied.append((t0, t1, m[1], m[2]))
    return applied


def check_records(run, outcomes, audit, access, handlers, problems):
    """Each session's audit and access records, exactly once and in order.
    Returns how many records were matched."""
    sessions_by_id = {}
    for r in audit:
        m = SESSION_DETAILS_RE.match(r.details)
        if r.event in ("Started streaming", "Stopped streaming"):
            if m is None:
                problems.append("audit record with unexpected details: %s" % r.details)
                continue
            sessions_by_id.setdefault(int(m[1]), []).append((r, m))
    matched = 0
    full = ["Started streaming", "Stopped streaming"]
    for s in run.sessions:
        maybe = s.status is None and s.port is not None
        if s.status != 200 and not maybe:
            continue
        kind = outcomes[s.id]
        got = sessions_by_id.pop(s.id, [])
        events = [r.event for r, _ in got]
        allowed = [full] + ([[]] if maybe else []) + ([full[:1]] if kind == "kill" else [])
        if events not in allowed:
            problems.append("session %d (%s, port %s): audit events %s" % (s.id, kind, s.port, events))
        media = "AUDIO+VIDEO" if s.audio else "VIDEO"
        for r, m in got:
            if (r.user, r.remote, r.port, m[2], m[3]) != (run.user, "127.0.0.1", s.port, media, USER_AGENT):
                problems.append("session %d: audit record of another session: user=%s remote=%s port=%d details=%s"
                                % (s.id, r.user, r.remote, r.port, r.details))
        h = handlers.get(s.id)
        if h is not None:
            key = (h.pid, s.port)
        else:
            # A handler that ended within a few milliseconds may have gone
            # unseen: its lines are then told by the port alone.
            keys = [k for k in access if k[1] == s.port]
            if len(keys) > 1 or keys and s.status == 200:
                problems.append("session %d: its handler was never seen; lines of pids %s on its port"
                                % (s.id, [k[0] for k in keys]))
                continue
            key = keys[0] if keys else None
        lines = access.pop(key, [])
        kinds = [k for k, _, _ in lines]
        allowed = [["created", "terminated"]] + ([[]] if maybe else []) + (
            [["created"]] if kind == "kill" else [])
        if kinds not in allowed:
            problems.append("session %d (%s, port %d, pid %s): access lines %s"
                            % (s.id, kind, s.port, key and key[0], kinds))
        if events and not kinds or kinds and not events:
            problems.append("session %d: audit events %s but access lines %s" % (s.id, events, kinds))
        matched += len(got) + len(lines)
    for sid, got in sessions_by_id.items():
        problems.append("audit records of no session that started: id %d: %s"
                        % (sid, [r.event for r, _ in got]))
    for (pid, port), lines in access.items():
        problems.append("access lines of no session that started: pid %d port %d: %s"
                        % (pid, port, [k for k, _, _ in lines]))
    return matched


def session_intervals(run, handlers):
    """When each session's handler may have run: from the request to the
    exit seen through its pidfd (None: still running)."""
    out = []
    for s in run.sessions:
        h = handlers.get(s.id)
        if s.t_send is None or s.status not in (None, 200):
            continue
        if h is not None:
            out.append((s.t_send, h.exited))
        else:
            # Unseen (a client that left at once): the client's own end,
            # with room for the handler to notice.
            out.append((s.t_send, None if s.t_end is None else s.t_end + 2.0))
    return out


def check_active_counts(run, audit, handlers, problems):
    """The count never exceeds the handlers that may have been running in
    the window in which its record was written."""
    intervals = session_intervals(run, handlers)
    counts = [r for r in audit if r.event == "Number of current active streams"]
    for r in counts:
        if not re.fullmatch(r"\d+", r.details):
            problems.append("active-stream count %r" % r.details)
            continue
        value = int(r.details)
        bound = sum(1 for start, end in intervals if start <= r.t1 and (end is None or end >= r.t0))
        if value > bound:
            problems.append("active-stream count %d while at most %d sessions ran (record %d)"
                            % (value, bound, r.n))
    return counts


def check_settings(run, churn, applied, handlers, source_kills, problems):
    """Every setting a source applied is a version that was written, never
    a mix, a default or a malformed file's, and a profile's sources never
    go back to an older one (a new source reads the file as it is then).
    Each burst's last version reaches the source of every session with
    audio that ran through it. Returns the reload latencies: from a write
    to a running source's line."""
    by_text = {}
    for v in churn.versions:
        by_text.setdefault(v.applied_text(), []).append(v)
    last = {}
    seen = {}           # profile -> [(version index, when seen)]
    first_seen = {}     # profile -> when a source of it first applied a setting
    measured = set()
    latencies = []
    for t0, t1, profile, text in applied:
        candidates = [v for v in by_text.get(text, []) if v.t_started <= t1]
        if not candidates:
            problems.append("source %s applied settings that were never written: %s" % (profile, text))
            continue
        v = candidates[-1]
        if v.index < last.get(profile, -1):
            problems.append("source %s went back from version %d to %d (%s)"
                            % (profile, last[profile], v.index, text))
        last[profile] = v.index
        seen.setdefault(profile, []).append((v.index, t1))
        first_seen.setdefault(profile, t0)
        if v.t_started > first_seen[profile] and (profile, v.index) not in measured:
            latencies.append(t1 - v.t_written)
            measured.add((profile, v.index))
    for final, _ in churn.bursts:
        due = final.t_written + REACH_LIMIT
        for s in run.sessions:
            h = handlers.get(s.id)
            killed_at = source_kill_of(s, churn.codec, source_kills)
            if (not s.audio or s.t_media is None or s.t_media >= final.t_started or h is None
                    or h.exited is None or h.exited <= due + 0.5
                    or s.signal_time is not None and s.signal_time <= due
                    or killed_at is not None and killed_at <= due + 0.5):
                continue
            profile = s.profile(churn.codec)
            if not any(index >= final.index and t <= due for index, t in seen.get(profile, [])):
                problems.append("session %d: its source %s did not apply version %d within %.0f s"
                                % (s.id, profile, final.index, REACH_LIMIT))
    return latencies


def check_sessions(run, outcomes, handlers, problems):
    """Statuses, stream ends and handler lifetimes; a session the run
    itself had refused is not a problem."""
    for s in run.sessions:
        kind = outcomes[s.id]
        during_restart = s.t_send is None or run.restarting(s.t_send)
        if kind == "refused":
            continue
        if s.error and not (during_restart and s.status is None):
            if kind != "kill":
                problems.append("session %d (%s): %s" % (s.id, kind, s.error))
        if s.status is not None and s.status != 200 and not (during_restart and s.status == 503):
            problems.append("session %d (%s): HTTP %d" % (s.id, kind, s.status))
        h = handlers.get(s.id)
        if s.status == 200 and s.t_media is None:
            problems.append("session %d (%s): HTTP 200 and no media" % (s.id, kind))
        elif s.status == 200 and kind == "full":
            length = s.t_end - s.t_media
            if not s.clean_end or not s.duration - 0.5 <= length <= s.duration + HANDLER_GRACE:
                problems.append("session %d: a full session of %d s ended after %.1f s (%s)"
                                % (s.id, s.duration, length, "clean" if s.clean_end else "cut"))
        killed_at = source_kill_of(s, run.codec, run.source_kills)
        if kind == "source-kill" and s.t_end - killed_at > SOURCE_GONE_LIMIT:
            problems.append("session %d: the stream went on %.1f s after its source was killed"
                            % (s.id, s.t_end - killed_at))
        if kind == "stall" and s.status == 200:
            if h is None or h.exited is None or h.exited >= s.t_end:
                problems.append("session %d: a stalled reader held its handler until it let go" % s.id)
        elif s.signal_time is not None and s.t_end - s.signal_time > 5:
            problems.append("session %d: the stream went on %.1f s after %s"
                            % (s.id, s.t_end - s.signal_time, kind))
        if h is not None and h.exited is not None and h.exited - h.seen > s.duration + HANDLER_GRACE:
            problems.append("session %d (%s): its handler ran %.1f s for a %d s stream"
                            % (s.id, kind, h.exited - h.seen, s.duration))


def check_storm(run, storm, churn, problems):
    """Each bad request got its 4xx (or a 500 while the run had left no
    good audio file: the configuration is read before the request; or no
    answer in time while lighttpd restarted)."""
    for what, query, status, port, sent, answered in storm.sent:
        if status == 500 and churn.unreadable_during(sent - 0.05, answered + 0.05):
            continue
        if not isinstance(status, int) and (run.restarting(sent) or run.restarting(answered)):
            continue
        if not isinstance(status, int) or not 400 <= status < 500:
            problems.append("bad request (%s) %r: %s, not a 4xx" % (what, query[:80], status))


def check_leftovers(args, audit_path, names_before, sources_dir, stale, problems):
    """No handler or source process, session file, source file (the run
    waited for the sources' idle time) but those of a source killed with
    SIGKILL that no later request replaced (the STALE profiles), temporary
    file or core dump."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            env = cgi_environment(int(entry))
            # This run's handlers, and the sources they started, are told
            # by the audit file it gave them.
            if env is not None and env.get(b"ZQ_AUDIT_LOG_FILE") == audit_path.encode():
                problems.append("handler or source process %s still runs" % entry)
                os.kill(int(entry), signal.SIGKILL)
    left = [name for name in os.listdir(sources_dir) if name.rsplit(".", 1)[0] not in stale]
    if left:
        problems.append("files left in the sources folder: %s" % left)
    # The counter store stays: it is no session's.
    left = [name for name in os.listdir(args.sessions_dir) if name != "counters"]
    if left:
        problems.append("files left in the sessions folder: %s" % left)
    for folder, before in names_before.items():
        new = sorted(n for n in set(os.listdir(folder)) - before if not n.endswith(".log"))
        if new:
            problems.append("files left in %s: %s" % (folder, new))
    for folder in {os.path.dirname(os.path.realpath(args.handler)), os.path.dirname(args.run_dir)}:
        for root, _, files in os.walk(folder):
            cores = [f for f in files if f == "core" or f.startswith("core.")]
            if cores:
                problems.append("core dumps in %s: %s" % (root, cores))


def check_lighttpd_log(path, killed, problems):
    """lighttpd notes each CGI program that died of a signal: only the
    run's own SIGKILLs may appear."""
    with open(path, errors="replace") as f:
        for line in f:
            m = re.search(r"CGI pid (\d+) died with signal (\d+)", line)
            if m and not (int(m[2]) == signal.SIGKILL and int(m[1]) in killed):
                problems.append("a handler died of a signal: %s" % line.strip())


def check_probe(probe, audit, problems):
    """The lone last session counts itself, and nothing else, as active."""
    after = [r for r in audit if r.event == "Number of current active streams"]
    started = [r.n for r in audit if r.event == "Started streaming" and r.details.startswith("Id:%d," % probe.id)]
    if probe.status != 200 or not started:
        problems.append("the last, lone session did not start (%s)" % (probe.status or probe.error))
        return
    values = [r.details for r in after if r.n > started[0]]
    if values != ["1", "0"]:
        problems.append("the lone last session saw active-stream counts %s, not ['1', '0']" % values)


def parse_metrics(text):
    """The samples of a metrics page, read with the Prometheus client's
    parser: {(name, (label value, ...)): value}."""
    from prometheus_client.parser import text_string_to_metric_families
    return {(sample.name, tuple(sorted(sample.labels.values()))): int(sample.value)
            for family in text_string_to_metric_families(text) for sample in family.samples}


def check_metrics(run, outcomes, storm, created, metrics, problems):
    """The metrics at the end against what the run counted: each of the
    CREATED sessions (by their access lines) started and ended, the killed ones as killed; no
    fewer bytes sent than the clients received; of the refusals, no more
    4xx than the clients saw (lighttpd answers some malformed requests
    itself) and no fewer 500s (a client that left before its answer did
    not see it). Returns the figures."""
    if metrics is None:
        problems.append("no metrics page at the end of the run")
        return None
    def value(name, *labels):
        return metrics.get(("tarven_stream_" + name, labels), 0)
    started = created
    killed = sum(1 for s in run.sessions if outcomes[s.id] == "kill")
    ended = {r: value("sessions_ended_total", r) for r in ("duration", "stopped", "stream", "killed")}
    seen = {}
    for what, _query, status, *_ in storm.sent:
        if isinstance(status, int) and not what.startswith("credentials "):
            seen[status] = seen.get(status, 0) + 1
    for s in run.sessions:
        if s.status not in (None, 200, 401):
            seen[s.status] = seen.get(s.status, 0) + 1
    received = sum(s.media_bytes for s in run.sessions)
    sent = value("sent_bytes_total")
    expected = {"sessions started": (value("sessions_started_total"), started),
                "sessions running": (value("active_viewers"), 0),
                "sessions ended": (sum(ended.values()), started),
                "sessions killed": (ended["killed"], killed)}
    for what, (got, want) in expected.items():
        if got != want:
            problems.append("metrics: %s %d, the run counted %d" % (what, got, want))
    refused = {status: value("refused_requests_total", str(status)) for status in (400, 404, 405, 500)}
    for status, got in refused.items():
        want = seen.get(status, 0)
        if got > want if status != 500 else got < want:
            problems.append("metrics: %d answers %d, the clients saw %d" % (status, got, want))
    if sent < received:
        problems.append("metrics: %d bytes sent, the clients received %d" % (sent, received))
    return {"ended": ended, "sent": sent, "received": received, "refused": refused, "seen": seen}
