"""The run's options: the only parser of them. scripts/load asks it for
the few settings the shell acts on (--print-setting)."""

import argparse
import os
import secrets

# The settings scripts/load reads with --print-setting NAME.
SHELL_SETTINGS = ("help", "handler", "keep")
# What scripts/load tells the driver about the rig it started.
RIG = ("lighttpd_pid", "url", "cacert", "user", "conf_dir", "run_dir", "sessions_dir", "auth_log")


def parser():
    """The options, those of the run and those scripts/load adds."""
    p = argparse.ArgumentParser(prog="scripts/load", add_help=False,
                                description="Load and fault run of the stream handler behind lighttpd.")
    p.add_argument("-h", "--help", action="store_true", help="show this help and run nothing")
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
    p.add_argument("--print-setting", choices=SHELL_SETTINGS, help=argparse.SUPPRESS)
    rig = p.add_argument_group("set by scripts/load")
    rig.add_argument("--lighttpd-pid", type=int, help="the lighttpd that serves the run")
    rig.add_argument("--url", help="where lighttpd serves (HTTPS)")
    rig.add_argument("--cacert", help="lighttpd's certificate, the only one trusted")
    rig.add_argument("--user", help="USER:PASSWORD allowed to watch")
    rig.add_argument("--conf-dir", help="the handler's audio.conf and static.conf")
    rig.add_argument("--run-dir", help="lighttpd's logs and the audit records")
    rig.add_argument("--sessions-dir", help="the handler's folder of session files")
    rig.add_argument("--auth-log", help="where rsyslog writes authpriv lines")
    return p


def parse_args(argv):
    """The settings of a run, with the defaults of its form filled in. The
    rig's options are required, and --help is answered, unless a setting
    alone is asked for."""
    p = parser()
    args = p.parse_args(argv)
    if args.print_setting is None:
        if args.help:
            p.print_help()
            raise SystemExit(0)
        missing = ["--" + name.replace("_", "-") for name in RIG if getattr(args, name) is None]
        if missing:
            p.error("missing %s, which scripts/load gives" % " ".join(missing))
    long_form = args.long
    args.handler = os.path.realpath(args.handler)
    args.seed = args.seed if args.seed is not None else secrets.randbelow(2**31)
    args.concurrency = args.concurrency or 6
    args.seconds = args.seconds or (600 if long_form else 45)
    args.sessions = args.sessions or args.seconds * args.concurrency
    args.kills = 10 if long_form else 3
    args.kill_spacing = 60 if long_form else 15
    args.source_kills = 8 if long_form else 3
    args.bad_requests = args.seconds * 6
    return args


def shell_setting(args):
    """The setting --print-setting asks for, as scripts/load reads it: the
    handler's absolute path, or 'true' or 'false'."""
    value = getattr(args, args.print_setting)
    if isinstance(value, bool):
        return "true" if value else "false"
    return value
