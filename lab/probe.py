#!/usr/bin/python3
"""Sends one message to a TCP or UDP echo service and prints what came back.

Usage: probe.py [--timeout S] tcp|udp HOST PORT [MESSAGE]. Exit code 0 with the reply on standard
output, 1 with the reason on standard error when no reply came within the time limit (3 s).
A UDP message to a multicast or broadcast address takes its answer from whoever gives one.
"""

import argparse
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=3.0)
    parser.add_argument("proto", choices=("tcp", "udp"))
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("message", nargs="?", default="hello")
    args = parser.parse_args()
    try:
        reply = exchange(args.proto, args.host, args.port, args.message.encode() + b"\n",
                         args.timeout)
    except OSError as e:
        print(f"probe: {args.proto} {args.host} {args.port}: {e.strerror or e}", file=sys.stderr)
        return 1
    sys.stdout.write(reply.decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
