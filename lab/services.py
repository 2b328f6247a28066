#!/usr/bin/python3
"""The lab's destination services: web, TCP echo and UDP echo on every address given.

A group echo answers UDP sent to the discovery group 239.255.255.250 or to the broadcast address
on the interface of the address it is given: such datagrams reach only the link they are sent on.

Each tells its peer the address it saw, so that a flow's path shows at the destination: the
client's own address means the flow came direct, any other that it came through a location
server. One line per exchange goes to standard output. Stops on SIGTERM or SIGINT.
"""

import argparse
import http.server
import signal
import socket
import socketserver
import sys
import threading
import time

# Connections served at once, over all services; more are closed at once.
MAX_HANDLERS = 1024
IDLE_TIMEOUT_S = 30
# Load tests open hundreds of connections at once: the listen queue holds them all (the kernel
# caps it at net.core.somaxconn), and a UDP echo takes the largest datagram whole.
LISTEN_BACKLOG = 4096
MAX_DATAGRAM = 65535

log_lock = threading.Lock()
handlers = threading.BoundedSemaphore(MAX_HANDLERS)


def log(service, local, peer, note=""):
    stamp = time.strftime("%H:%M:%S")
    with log_lock:
        print(f"{stamp} {service} {fmt(local)} peer {fmt(peer)} {note}".rstrip(), flush=True)


def fmt(address):
    host, port = address[0], address[1]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


class Bounded(socketserver.ThreadingMixIn):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG
    max_packet_size = MAX_DATAGRAM

    def process_request(self, request, client_address):
        if not handlers.acquire(blocking=False):
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            handlers.release()


class TcpEcho(socketserver.StreamRequestHandler):
    timeout = IDLE_TIMEOUT_S

    def handle(self):
        log("tcp-echo", self.server.server_address, self.client_address)
        peer = self.client_address
        self.wfile.write(f"peer {peer[0]} port {peer[1]}\n".encode())
        try:
            while data := self.request.recv(4096):
                self.request.sendall(data)
        except OSError:
            pass


# The largest UDP payload an IPv4 datagram carries; IPv6 carries 20 bytes more.
MAX_UDP_PAYLOAD = 65507


class UdpEcho(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        peer = self.client_address
        reply = f"peer {peer[0]} port {peer[1]}\n".encode() + data
        note = f"{len(data)} bytes"
        if len(reply) > MAX_UDP_PAYLOAD:
            # The peer line comes first, so the echo loses its end rather than the whole answer.
            reply = reply[:MAX_UDP_PAYLOAD]
            note += f", echo cut to {MAX_UDP_PAYLOAD} bytes with the peer line"
        log("udp-echo", self.server.server_address, peer, note)
        sock.sendto(reply, peer)


class Web(http.server.BaseHTTPRequestHandler):
    timeout = IDLE_TIMEOUT_S

    def do_GET(self):
        peer = self.client_address
        log("web", self.server.server_address, peer, f"{self.headers.get('Host', '')}{self.path}")
        body = (
            f"peer {peer[0]} port {peer[1]}\n"
            f"host {self.headers.get('Host', '')}\n"
            f"local {fmt(self.server.server_address)}\n"
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


# The multicast group that local service discovery uses.
DISCOVERY_GROUP = "239.255.255.250"


def make_group_server(address, port):
    server_class = type("Server", (Bounded, socketserver.UDPServer), {})
    server = server_class(("0.0.0.0", port), UdpEcho)
    membership = socket.inet_aton(DISCOVERY_GROUP) + socket.inet_aton(address)
    server.socket.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return server


def make_server(kind, host, port):
    base = {
        "web": (socketserver.TCPServer, Web),
        "tcp-echo": (socketserver.TCPServer, TcpEcho),
        "udp-echo": (socketserver.UDPServer, UdpEcho),
    }[kind]
    server_class = type("Server", (Bounded, base[0]), {"address_family": family(host)})
    return server_class((host, port), base[1])


def ports(text):
    return [int(p) for p in text.split(",") if p]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--web", type=ports, default=[], help="web ports, comma separated")
    parser.add_argument("--tcp-echo", type=ports, default=[], help="TCP echo ports")
    parser.add_argument("--udp-echo", type=ports, default=[], help="UDP echo ports")
    parser.add_argument("--udp-group-echo", metavar="ADDRESS:PORT",
                        help="UDP echo for the discovery group and broadcasts on that interface")
    parser.add_argument("--ready", help="file written once every service listens")
    parser.add_argument("addresses", nargs="+")
    args = parser.parse_args()

    servers = []
    try:
        for host in args.addresses:
            for kind, kind_ports in (("web", args.web), ("tcp-echo", args.tcp_echo),
                                     ("udp-echo", args.udp_echo)):
                for port in kind_ports:
                    servers.append(make_server(kind, host, port))
        if args.udp_group_echo:
            address, port = args.udp_group_echo.rsplit(":", 1)
            servers.append(make_group_server(address, int(port)))
    except OSError as e:
        print(f"services: cannot listen: {e}", file=sys.stderr)
        return 1

    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"services: {len(servers)} listening", flush=True)
    if args.ready:
        with open(args.ready, "w") as ready:
            ready.write(f"{len(servers)}\n")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    # The serving threads are daemons: leaving closes every socket at once.
    return 0


if __name__ == "__main__":
    sys.exit(main())
