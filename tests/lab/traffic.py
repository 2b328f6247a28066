#!/usr/bin/python3
"""Real traffic for the lab's tests: many TCP connections, or one long-lived UDP stream.

tcp: workers open connections one after another, each sending one byte to an echo service and
reading it back, until a count or a time limit is reached; the targets take turns. With
--pair-ports A-B, each step binds two sockets to the same local port (the next of A-B) and
connects one to each of two targets at once. Prints one line of counts:
"ok=N reset=N refused=N timeout=N busy=N other=N" (busy: the local kernel had no port to give).

udp: sends one datagram every --interval-ms from one socket to one target, reading the echoes,
until standard input closes or a time limit passes; prints "sent=N answered=N". Each datagram
carries its number. With --echoes FILE, each echo adds a line "FROM_NS UNTIL_NS PEER" there: the
span (CLOCK_MONOTONIC) within which the datagram it answers was sent, and the peer the
destination saw, so that a datagram is judged by when it left, not by when it arrived; the late
echoes are then waited for, up to a second.

udp-sockets: sends one datagram from a socket of its own at a time, as a stub resolver sends its
look-ups, waits up to a second for the echo and closes the socket, until a count or a time limit
is reached; prints "ok=N timeout=N".
"""

import argparse
import errno
import itertools
import socket
import sys
import threading
import time


def endpoint(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = dict.fromkeys(["ok", "reset", "refused", "timeout", "busy", "other"], 0)

    def add(self, name):
        with self.lock:
            self.values[name] += 1

    def line(self):
        return " ".join(f"{k}={v}" for k, v in self.values.items())


def outcome(error):
    if isinstance(error, ConnectionRefusedError):
        return "refused"
    if isinstance(error, (ConnectionResetError, BrokenPipeError)):
        return "reset"
    if isinstance(error, socket.timeout):
        return "timeout"
    if isinstance(error, OSError) and error.errno in (errno.EADDRNOTAVAIL, errno.EADDRINUSE):
        return "busy"
    return "other"


def read_echo(sock):
    """The echo service first tells the peer it saw in one line, then echoes."""
    received = b""
    while not received.endswith(b"\nx"):
        chunk = sock.recv(256)
        if not chunk:
            raise ConnectionResetError("the connection ended before the echo")
        received += chunk


def echo_once(sock, target):
    sock.settimeout(5)
    sock.connect(target)
    sock.sendall(b"x")
    read_echo(sock)


def one_connection(target, counts):
    try:
        with socket.socket(family(target[0]), socket.SOCK_STREAM) as sock:
            echo_once(sock, target)
        counts.add("ok")
    except OSError as error:
        counts.add(outcome(error))


def bound_socket(target, local_port):
    sock = socket.socket(family(target[0]), socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", local_port))
    return sock


def one_pair(targets, local_port, counts):
    """Two connections from one local port to two targets, open at the same time."""
    socks = []
    try:
        for target in targets[:2]:
            socks.append(bound_socket(target, local_port))
        for sock, target in zip(socks, targets):
            sock.settimeout(5)
            sock.connect(target)
        for sock in socks:
            sock.sendall(b"x")
        for sock in socks:
            read_echo(sock)
        counts.add("ok")
        counts.add("ok")
    except OSError as error:
        counts.add(outcome(error))
    finally:
        for sock in socks:
            sock.close()


def run_tcp(args):
    targets = [endpoint(t) for t in args.targets]
    counts = Counts()
    deadline = time.monotonic() + args.seconds
    steps = itertools.count()
    ports = None
    if args.pair_ports:
        first, last = (int(p) for p in args.pair_ports.split("-"))
        ports = itertools.cycle(range(first, last + 1))
    lock = threading.Lock()

    def worker():
        while time.monotonic() < deadline:
            with lock:
                step = next(steps)
                port = next(ports) if ports else None
            if step >= args.count:
                return
            if port is None:
                one_connection(targets[step % len(targets)], counts)
            else:
                one_pair(targets, port, counts)

    threads = [threading.Thread(target=worker) for _ in range(args.workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(counts.line(), flush=True)


def echo_line(reply, sent_within):
    """The echo service's reply "peer HOST port N\n" + the datagram, as "FROM UNTIL HOST\n"."""
    head, _, data = reply.partition(b"\n")
    try:
        span = sent_within.pop(int(data))
        return f"{span[0]} {span[1]} {head.split()[1].decode()}\n"
    except (IndexError, KeyError, ValueError, UnicodeDecodeError):
        return None


def run_udp(args):
    target = endpoint(args.targets[0])
    sock = socket.socket(family(target[0]), socket.SOCK_DGRAM)
    sock.setblocking(False)
    echoes = open(args.echoes, "w") if args.echoes else None
    sent_within = {}  # by number, until its echo comes
    sent = answered = 0
    deadline = time.monotonic() + args.seconds
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            before = time.monotonic_ns()
            sock.sendto(b"%d" % sent, target)
            if echoes:
                sent_within[sent] = (before, time.monotonic_ns())
            sent += 1
        except OSError:
            pass
        try:
            while True:
                reply = sock.recv(2048)
                answered += 1
                line = echo_line(reply, sent_within) if echoes else None
                if line:
                    echoes.write(line)
        except OSError:
            pass
        time.sleep(args.interval_ms / 1000)
    if echoes:
        # The echoes of the last datagrams may come late under load: they are waited for, up to
        # a second, until none has come for a fifth of one.
        sock.settimeout(0.2)
        deadline = time.monotonic() + 1
        try:
            while time.monotonic() < deadline:
                line = echo_line(sock.recv(2048), sent_within)
                answered += 1
                if line:
                    echoes.write(line)
        except OSError:
            pass
        echoes.close()
    print(f"sent={sent} answered={answered}", flush=True)


def run_udp_sockets(args):
    target = endpoint(args.targets[0])
    counts = Counts()
    deadline = time.monotonic() + args.seconds
    for _ in range(args.count):
        if time.monotonic() >= deadline:
            break
        with socket.socket(family(target[0]), socket.SOCK_DGRAM) as sock:
            sock.settimeout(1)
            sock.sendto(b"look-up", target)
            try:
                sock.recv(2048)
                counts.add("ok")
            except socket.timeout:
                counts.add("timeout")
    print(counts.line(), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["tcp", "udp", "udp-sockets"])
    parser.add_argument("targets", nargs="+", help="host:port, [v6]:port")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--pair-ports", help="A-B: local ports for pairs of connections")
    parser.add_argument("--interval-ms", type=float, default=1)
    parser.add_argument("--echoes", help="udp: a file of one line per echo, FROM_NS UNTIL_NS PEER")
    args = parser.parse_args()
    {"tcp": run_tcp, "udp": run_udp, "udp-sockets": run_udp_sockets}[args.mode](args)


if __name__ == "__main__":
    main()
