#!/usr/bin/python3
"""Sends one message to a TCP or UDP echo service and prints what came back.

Usage: probe.py tcp|udp HOST PORT [MESSAGE]. Exit code 0 with the reply on standard output,
1 with the reason on standard error when no reply came within the time limit.
"""

import socket
import sys

TIMEOUT_S = 3


def exchange(proto, host, port, message):
    info = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM if proto == "tcp" else
                              socket.SOCK_DGRAM)[0]
    with socket.socket(info[0], info[1]) as sock:
        sock.settimeout(TIMEOUT_S)
        sock.connect(info[4])
        if proto == "udp":
            sock.send(message)
            return sock.recv(65535)
        sock.sendall(message)
        sock.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := sock.recv(4096):
            reply += chunk
        return reply


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("tcp", "udp"):
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    proto, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    message = (sys.argv[4] if len(sys.argv) == 5 else "hello").encode() + b"\n"
    try:
        reply = exchange(proto, host, port, message)
    except OSError as e:
        print(f"probe: {proto} {host} {port}: {e.strerror or e}", file=sys.stderr)
        return 1
    sys.stdout.write(reply.decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
