#!/usr/bin/python3
"""usage: wait-for-read.py FILE: prints "watching" once it watches FILE,
then waits (up to 20 s) until a program that read FILE closes it."""
import ctypes, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
IN_CLOSE_NOWRITE = 0x10
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_CLOSE_NOWRITE) < 0:
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
print("watching", flush=True)
sys.exit(0 if select.select([fd], [], [], 20)[0] else "the file was not read")
