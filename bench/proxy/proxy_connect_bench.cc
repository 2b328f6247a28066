// A redirected TCP connection (application -> stand-in driver -> proxy -> tunnel client ->
// location server -> target) against the same connection through the driver with an ignore
// decision, in one run. Figures: the time from connect to the first byte echoed back (p50, p99)
// and connections per second (one connection at a time, the two paths taking turns), each with
// its ratio redirected/ignored as one JSON line. Everything is on loopback in a network namespace
// of the benchmark's own (so it needs root): the location server on 127.0.0.1 and the echo
// targets on an address of their own, as the rules keep 127.0.0.0/8 and ::1 from the handlers.
// The run stops at a connection count or a time limit.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filter/container.h"
#include "filter/store.h"
#include "filterdriver/image.h"
#include "proxy/proxy.h"
#include "tests/support/loopback.h"
#include "tests/support/private_network.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 2000;
constexpr auto kRunLimit = std::chrono::seconds(30);
constexpr const char* kRedirected = "/opt/bench/redirected.exe";
constexpr const char* kIgnored = "/opt/bench/ignored.exe";
constexpr const char* kTargetHost = "2001:db8::10";

struct Path {
  filterdriver::ScriptedApp* app;
  sockaddr_storage target;
  std::vector<double> latencies_us;  // connect to first byte echoed, per connection
  double busy_seconds = 0;           // connect to close, summed
};

void EchoOneByte(int fd) {
  char byte;
  if (testing_support::RecvExactly(fd, &byte, 1)) testing_support::SendAll(fd, &byte, 1);
  while (recv(fd, &byte, 1, 0) > 0) {
  }
  close(fd);
}

// One connection: connect, one byte each way, close. False when it failed.
bool Connect(Path& path) {
  const auto begin = Clock::now();
  const int fd = path.app->Connect(testing_support::Sa(path.target));
  if (fd < 0) return false;
  char byte = 'c';
  const bool ok =
      testing_support::SendAll(fd, &byte, 1) && testing_support::RecvExactly(fd, &byte, 1);
  const auto echoed = Clock::now();
  close(fd);
  if (!ok) return false;
  path.latencies_us.push_back(std::chrono::duration<double, std::micro>(echoed - begin).count());
  path.busy_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
  return true;
}

// The two paths take turns, connection by connection, so that both see the same load on a
// shared machine.
void Measure(Path& ignored, Path& redirected) {
  const auto start = Clock::now();
  for (int i = 0; i < kConnections && Clock::now() - start < kRunLimit; i++) {
    if (!Connect(ignored) || !Connect(redirected)) break;
  }
}

double PerSecond(const Path& path) {
  return path.busy_seconds > 0 ? path.latencies_us.size() / path.busy_seconds : 0;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

void Print(const char* figure, const char* unit, double ignored, double redirected, size_t count) {
  std::printf(
      "{\"figure\": \"%s\", \"unit\": \"%s\", \"ignored\": %.1f, \"redirected\": %.1f, "
      "\"ratio\": %.3f, \"connections\": %zu}\n",
      figure, unit, ignored, redirected, ignored > 0 ? redirected / ignored : 0.0, count);
  std::fflush(stdout);
}

std::shared_ptr<filter::Store> BenchStore(const sockaddr_storage& server) {
  auto store = std::make_shared<filter::Store>();
  auto redirect = std::make_shared<filter::Process>(filter::Filter::REDIRECT);
  redirect->AddName("redirected.exe");
  std::shared_ptr<const util::Address> target =
      util::Address::FromSockaddr(testing_support::Sa(server));
  store->AddProcess(
      filter::Wrap<filter::Process>(redirect, filter::AimAt<filter::Process>(target)));
  store->AddProcess(std::make_shared<filter::Ignore<filter::Process>>(
      std::make_shared<filter::Process>(filter::Filter::IGNORE)));
  return store;
}

}  // namespace

int main() {
  std::string why;
  if (!testing_support::EnterPrivateNetwork({kTargetHost}, &why)) {
    std::fprintf(stderr, "proxy_connect_bench: %s\n", why.c_str());
    return 1;
  }
  testing_support::ServerThread server;
  // One target per path: a peer keeps a thread per connection until it is destroyed.
  const sockaddr_storage target = testing_support::SocketAddress(kTargetHost, 0);
  testing_support::TcpPeer ignored_echo(EchoOneByte, target);
  testing_support::TcpPeer redirected_echo(EchoOneByte, target);
  auto network = std::make_unique<filterdriver::ScriptedNetwork>();
  filterdriver::RegisterImage("zudere", [&network] { return network->MakeBackend(); });

  int result = -1;
  std::string message;
  auto proxy = Proxy::Init(BenchStore(server.address4()), "zudere", result, message);
  if (!proxy || proxy->Start(message) != 0) {
    std::fprintf(stderr, "proxy_connect_bench: %s\n", message.c_str());
    return 1;
  }
  filterdriver::ScriptedApp ignored_app = network->Launch(7001, kIgnored);
  filterdriver::ScriptedApp redirected_app = network->Launch(7002, kRedirected);
  Path ignored{&ignored_app, ignored_echo.address(), {}, 0};
  Path redirected{&redirected_app, redirected_echo.address(), {}, 0};
  Measure(ignored, redirected);
  proxy->Stop();
  proxy.reset();
  filterdriver::UnregisterImage("zudere");

  const size_t count = redirected.latencies_us.size();
  Print("connect_to_first_byte_p50", "us", Percentile(ignored.latencies_us, 0.50),
        Percentile(redirected.latencies_us, 0.50), count);
  Print("connect_to_first_byte_p99", "us", Percentile(ignored.latencies_us, 0.99),
        Percentile(redirected.latencies_us, 0.99), count);
  Print("connections_per_second", "connections/s", PerSecond(ignored), PerSecond(redirected),
        count);
  return 0;
}
