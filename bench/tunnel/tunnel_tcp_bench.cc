// TCP through the tunnel (application -> client -> location server -> target) against the same
// work sent straight to the target, measured in one run on loopback. Prints one JSON line per
// figure with the ratio tunnel/direct. Every phase stops by itself at a byte, connection or time
// limit.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/tunnel_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ConnectTo;
using testing_support::TcpPeer;

constexpr size_t kStreamBytes = 256u << 20;
constexpr int kConnections = 2000;
constexpr auto kPhaseLimit = std::chrono::seconds(30);

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Reads and drops everything until end-of-file, then closes.
void Drain(int fd) {
  std::vector<char> buf(256 * 1024);
  while (recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  close(fd);
}

void EchoOneByte(int fd) {
  char byte;
  if (testing_support::RecvExactly(fd, &byte, 1)) testing_support::SendAll(fd, &byte, 1);
  Drain(fd);
}

// Bytes per second of one stream towards `to`, which a draining target ends up receiving.
double StreamRate(const sockaddr_storage& to) {
  std::vector<char> chunk(256 * 1024, 'z');
  const int fd = ConnectTo(to);
  if (fd < 0) return 0;
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < kStreamBytes && Clock::now() - start < kPhaseLimit) {
    if (!testing_support::SendAll(fd, chunk.data(), chunk.size())) break;
    sent += chunk.size();
  }
  // The bytes count once the far end has them: wait for its close after ours.
  shutdown(fd, SHUT_WR);
  char byte;
  recv(fd, &byte, 1, 0);
  close(fd);
  return sent / Seconds(Clock::now() - start);
}

// Connections per second towards `to`: connect, one byte each way, close.
double ConnectionRate(const sockaddr_storage& to) {
  const auto start = Clock::now();
  int done = 0;
  while (done < kConnections && Clock::now() - start < kPhaseLimit) {
    const int fd = ConnectTo(to);
    if (fd < 0) break;
    char byte = 'c';
    const bool ok =
        testing_support::SendAll(fd, &byte, 1) && testing_support::RecvExactly(fd, &byte, 1);
    close(fd);
    if (!ok) break;
    done++;
  }
  return done / Seconds(Clock::now() - start);
}

void Print(const char* figure, const char* unit, double direct, double tunnel) {
  std::printf(
      "{\"figure\": \"%s\", \"unit\": \"%s\", \"direct\": %.1f, \"tunnel\": %.1f, "
      "\"ratio\": %.3f}\n",
      figure, unit, direct, tunnel, direct > 0 ? tunnel / direct : 0.0);
  std::fflush(stdout);
}

double ThroughTunnel(const sockaddr_storage& target, double (*measure)(const sockaddr_storage&)) {
  testing_support::ServerThread server;
  testing_support::TunnelHost host;
  host.server = server.address4();
  host.target = target;
  if (host.Run() != 0) return 0;
  const double rate = measure(host.Listener4());
  host.Close();
  return rate;
}

}  // namespace

int main() {
  {
    TcpPeer sink(Drain);
    const double direct = StreamRate(sink.address());
    const double tunnel = ThroughTunnel(sink.address(), StreamRate);
    Print("tcp_stream_256MiB", "MiB/s", direct / (1 << 20), tunnel / (1 << 20));
  }
  {
    TcpPeer echo(EchoOneByte);
    const double direct = ConnectionRate(echo.address());
    const double tunnel = ThroughTunnel(echo.address(), ConnectionRate);
    Print("tcp_connections_2000", "connections/s", direct, tunnel);
  }
  return 0;
}
