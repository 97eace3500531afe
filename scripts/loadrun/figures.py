"""The run's figures, printed as a table."""


def percentile(values, p):
    """The p-th percentile of values by the nearest rank, or None."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))]


def ms(value):
    """Seconds as whole milliseconds, or '-' for None."""
    return "-" if value is None else "%.0f ms" % (value * 1000)


def real_time_concurrency(run, outcomes):
    """The most sessions streaming at once while every one of them kept up
    with its media clock (its lead grew by less than a second)."""
    events = []
    for s in run.sessions:
        # A stalled reader takes nothing: it is not a stream kept up.
        if s.status == 200 and outcomes[s.id] != "stall" and s.t_media is not None and s.t_end is not None:
            events.append((s.t_media, 1, s))
            events.append((s.t_end, -1, s))
    events.sort(key=lambda e: (e[0], e[1]))
    open_now, best, most = set(), 0, 0
    for _, step, s in events:
        if step > 0:
            open_now.add(s)
        else:
            open_now.discard(s)
        most = max(most, len(open_now))
        if all(x.lag is not None and x.lag < 1.0 for x in open_now):
            best = max(best, len(open_now))
    return best, most


def most_viewers_of_one_source(run):
    """The most sessions streaming one profile at once, and that profile."""
    events = []
    for s in run.sessions:
        if s.status == 200 and s.t_media is not None and s.t_end is not None:
            events += [(s.t_media, 1, s.profile(run.codec)), (s.t_end, -1, s.profile(run.codec))]
    now, best = {}, (0, "-")
    for _, step, profile in sorted(events):
        now[profile] = now.get(profile, 0) + step
        best = max(best, (now[profile], profile))
    return best


def figures(run, outcomes, churn, storm, records, counts, latencies, handlers, source_kills):
    """Prints the run's figures; the sessions are told apart by their
    outcomes, as the checks tell them."""
    ok = [s for s in run.sessions if s.status == 200]
    # Requests sent while lighttpd restarts wait for it: left out.
    ttfb = [s.t_media - s.t_send for s in ok if s.t_media is not None and not run.restarting(s.t_send)]
    stalled = {big: [handlers[s.id].exited - s.signal_time for s in ok
                     if outcomes[s.id] == "stall" and s.big == big and s.id in handlers
                     and handlers[s.id].exited and s.signal_time]
               for big in (False, True)}
    lags = [s.lag for s in ok if s.lag is not None]
    rates = [s.media_bytes / (s.t_end - s.t_media) for s in ok
             if outcomes[s.id] == "full" and s.clean_end and s.t_media is not None and s.t_end > s.t_media]
    held, most = real_time_concurrency(run, outcomes)
    count = lambda *kinds: sum(1 for s in ok if outcomes[s.id] in kinds)
    rows = [
        ("seed", str(run.args.seed)),
        ("sessions started (HTTP 200)", str(len(ok))),
        ("  completed", str(sum(1 for s in ok if outcomes[s.id] == "full" and s.clean_end))),
        ("  cut by the client", str(count("cut-early", "cut-mid"))),
        ("  stalled readers", str(count("stall"))),
        ("  handler sent SIGTERM", str(count("term"))),
        ("  handler sent SIGKILL", str(count("kill"))),
        ("  ended by their source's SIGKILL", str(count("source-kill"))),
        ("sources sent SIGKILL", str(len(source_kills))),
        ("most viewers of one source at once", "%d (%s)" % most_viewers_of_one_source(run)),
        ("clients that left before the answer", str(sum(1 for s in run.sessions if s.status is None))),
        ("HTTP 500 while the audio file was unreadable", str(sum(1 for s in run.sessions if outcomes[s.id] == "refused"))),
        ("records checked", "%d session records, %d active-stream counts" % (records, len(counts))),
        ("bad requests sent (all 4xx)", str(len(storm.sent))),
        ("audio file writes", "%d (%d versions, %d malformed)"
         % (churn.writes, len(churn.versions), len(churn.malformed))),
        ("media received per stream", "median %.1f kB/s" % (percentile(rates, 50) / 1000 if rates else 0)),
        ("time to first media byte", "median %s, p99 %s" % (ms(percentile(ttfb, 50)), ms(percentile(ttfb, 99)))),
        ("reload latency (%d changes)" % len(latencies),
         "median %s, p99 %s" % (ms(percentile(latencies, 50)), ms(percentile(latencies, 99)))),
        ("largest concurrency in real time", "%d streams (most at once: %d; worst lag %s)"
         % (held, most, ms(max(lags) if lags else None))),
        ("stalled reader's handler ends (20 s stream)",
         "median %s after the client stopped reading (most %s)"
         % (ms(percentile(stalled[False], 50)), ms(max(stalled[False], default=None)))),
    ]
    if run.args.big_stalls:
        rows.append(("  the same, 1280x720 at 25 fps", "median %s (most %s)"
                     % (ms(percentile(stalled[True], 50)), ms(max(stalled[True], default=None)))))
    rows += [
        ("graceful restart of lighttpd", "%s until it served again"
         % (ms(run.restart[1] - run.restart[0]) if run.restart and run.restart[1] else "-")),
    ]
    width = max(len(name) for name, _ in rows)
    print("| %-*s | %s |" % (width, "figure", "value"))
    print("|%s|%s|" % ("-" * (width + 2), "-" * 8))
    for name, value in rows:
        print("| %-*s | %s |" % (width, name, value))


def metrics(figures):
    """What the metrics page said at the end, against the run's counts."""
    if figures is None:
        return
    ended = ", ".join("%s %d" % item for item in figures["ended"].items())
    ratio = figures["received"] / figures["sent"] if figures["sent"] else 0
    print("metrics: sessions ended by %s; %d bytes sent, %d received by the clients (%.3f)"
          % (ended, figures["sent"], figures["received"], ratio))
    print("metrics: refused by status %s; the clients saw %s"
          % (figures["refused"], dict(sorted(figures["seen"].items()))))
