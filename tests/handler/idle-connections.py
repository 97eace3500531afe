#!/usr/bin/env python3
"""Holds COUNT connections to HOST:PORT from SOURCE open for at most
SECONDS: half send nothing, half one byte of a request line every 3 s.
Prints "open N" once all are connected, and stops by itself.
usage: idle-connections.py SOURCE HOST PORT COUNT SECONDS"""
import socket
import sys
import time


def main():
    source, host, port, count, seconds = sys.argv[1:6]
    deadline = time.monotonic() + float(seconds)
    connections = []
    for _ in range(int(count)):
        connection = socket.create_connection((host, int(port)), timeout=5,
                                              source_address=(source, 0))
        connections.append(connection)
    print("open", len(connections), flush=True)
    trickle = b"GET /stream?id=1 HTTP/1.1\r\n"
    sent = 0
    while time.monotonic() < deadline:
        time.sleep(min(3, max(0, deadline - time.monotonic())))
        for connection in connections[::2]:
            try:
                connection.send(trickle[sent % len(trickle):][:1])
            except OSError:
                pass
        sent += 1
    for connection in connections:
        connection.close()


if __name__ == "__main__":
    main()
