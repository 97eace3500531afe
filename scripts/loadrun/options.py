"""The run's options."""

import argparse
import secrets


def parse_args(argv):
    """The settings of a run, with the defaults of its form filled in."""
    p = argparse.ArgumentParser(prog="scripts/load",
                                description="Load and fault run of the stream handler behind lighttpd.")
    p.add_argument("--long", action="store_true", help="the long form: 10 minutes")
    p.add_argument("--seed", type=int, help="replay the run of this seed")
    p.add_argument("--concurrency", type=int, help="clients at once (default 6)")
    p.add_argument("--sessions", type=int, help="most sessions in all")
    p.add_argument("--seconds", type=int, help="how long clients start sessions")
    p.add_argument("--big-stalls", action="store_true",
                   help="every third stalled reader gets a 1280x720 stream at 25 fps")
    p.add_argument("--handler", default="build-load/handler/stream-handler",
                   help="another build of the handler")
    p.add_argument("--keep", action="store_true", help="keep the run's files")
    p.add_argument("--lighttpd-pid", type=int, required=True)
    p.add_argument("--url", required=True, help="where lighttpd serves")
    p.add_argument("--user", required=True, help="USER:PASSWORD allowed to watch")
    p.add_argument("--conf-dir", required=True, help="the handler's audio.conf and static.conf")
    p.add_argument("--run-dir", required=True, help="lighttpd's logs and the audit records")
    p.add_argument("--sessions-dir", required=True, help="the handler's folder of session files")
    p.add_argument("--auth-log", required=True, help="where rsyslog writes authpriv lines")
    args = p.parse_args(argv)
    long_form = args.long
    args.seed = args.seed if args.seed is not None else secrets.randbelow(2**31)
    args.concurrency = args.concurrency or 6
    args.seconds = args.seconds or (600 if long_form else 45)
    args.sessions = args.sessions or args.seconds * args.concurrency
    args.kills = 10 if long_form else 3
    args.kill_spacing = 60 if long_form else 15
    args.bad_requests = args.seconds * 6
    return args
