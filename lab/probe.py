#!/usr/bin/python3
"""Sends one message to a TCP or UDP echo service and prints what came back.

Usage: probe.py [--timeout S] [--count N] tcp|udp HOST PORT [MESSAGE]. Exit code 0 with the reply
on standard output, 1 with the reason on standard error when no reply came within the time limit
(3 s). A UDP message to a multicast or broadcast address takes its answer from whoever gives one.
With --count, N exchanges run at once, each on its own socket, and the output is how many were
answered ("N of N answered"); the exit code is 0 only when all were.
"""

import argparse
import concurrent.futures
import ipaddress
import socket
import sys


def to_group(host):
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.is_multicast or address == ipaddress.IPv4Address("255.255.255.255")


def exchange(proto, host, port, message, timeout):
    info = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM if proto == "tcp" else
                              socket.SOCK_DGRAM)[0]
    with socket.socket(info[0], info[1]) as sock:
        sock.settimeout(timeout)
        if proto == "udp" and to_group(host):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            sock.sendto(message, info[4])
            return sock.recvfrom(65535)[0]
        sock.connect(info[4])
        if proto == "udp":
            sock.send(message)
            return sock.recv(65535)
        # No half-close: a tunnel ends a relayed connection when either side ends it, so the
        # probe reads until its message came back.
        sock.sendall(message)
        reply = b""
        while not reply.endswith(message) and (chunk := sock.recv(4096)):
            reply += chunk
        return reply


def answered(proto, host, port, message, timeout):
    try:
        return exchange(proto, host, port, message, timeout).startswith(b"peer ")
    except OSError:
        return False


# A burst of exchanges, all in flight together: what a load test does to a service.
def burst(args, message):
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.count) as pool:
        results = list(pool.map(lambda _: answered(args.proto, args.host, args.port, message,
                                                   args.timeout), range(args.count)))
    print(f"{sum(results)} of {args.count} answered")
    return 0 if all(results) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=3.0)
    parser.add_argument("--count", type=int, default=1, help="exchanges at once")
    parser.add_argument("proto", choices=("tcp", "udp"))
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("message", nargs="?", default="hello")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("--count takes a number from 1 up")
    message = args.message.encode() + b"\n"
    if args.count > 1:
        return burst(args, message)
    try:
        reply = exchange(args.proto, args.host, args.port, message, args.timeout)
    except OSError as e:
        print(f"probe: {args.proto} {args.host} {args.port}: {e.strerror or e}", file=sys.stderr)
        return 1
    sys.stdout.write(reply.decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
