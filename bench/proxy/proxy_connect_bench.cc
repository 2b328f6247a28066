// A redirected TCP connection (application -> stand-in driver -> proxy -> tunnel client ->
// location server -> target) against the same connection through the driver with an ignore
// decision, in one run. Figures: the time from connect to the first byte echoed back (p50, p99)
// and connections per second, each path in a phase of its own, each with its ratio
// redirected/ignored as one JSON line. Everything is on loopback: the location server on
// 127.0.0.1 and the echo target on ::1 (127.0.0.0/8 is never presented to the handlers). Each
// phase stops at a connection count or a time limit.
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
#include "filterdriver/scripted_backend.h"
#include "proxy/proxy.h"
#include "tests/support/loopback.h"
#include "tests/support/tunnel_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 2000;
constexpr auto kPhaseLimit = std::chrono::seconds(30);
constexpr const char* kRedirected = "/opt/bench/redirected.exe";
constexpr const char* kIgnored = "/opt/bench/ignored.exe";

struct Phase {
  std::vector<double> latencies_us;  // connect to first byte echoed, per connection
  double per_second = 0;
};

void EchoOneByte(int fd) {
  char byte;
  if (testing_support::RecvExactly(fd, &byte, 1)) testing_support::SendAll(fd, &byte, 1);
  while (recv(fd, &byte, 1, 0) > 0) {
  }
  close(fd);
}

Phase Measure(filterdriver::ScriptedApp& app, const sockaddr_storage& target) {
  Phase phase;
  const auto start = Clock::now();
  while (static_cast<int>(phase.latencies_us.size()) < kConnections &&
         Clock::now() - start < kPhaseLimit) {
    const auto begin = Clock::now();
    const int fd = app.Connect(testing_support::Sa(target));
    if (fd < 0) break;
    char byte = 'c';
    const bool ok =
        testing_support::SendAll(fd, &byte, 1) && testing_support::RecvExactly(fd, &byte, 1);
    const auto end = Clock::now();
    close(fd);
    if (!ok) break;
    phase.latencies_us.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  phase.per_second = phase.latencies_us.size() / seconds;
  return phase;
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
  testing_support::ServerThread server;
  // One target per phase: the peer keeps a thread per connection until it is destroyed.
  testing_support::TcpPeer ignored_echo(EchoOneByte, testing_support::Loopback6());
  testing_support::TcpPeer redirected_echo(EchoOneByte, testing_support::Loopback6());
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
  const Phase ignored = Measure(ignored_app, ignored_echo.address());
  const Phase redirected = Measure(redirected_app, redirected_echo.address());
  proxy->Stop();
  proxy.reset();
  filterdriver::UnregisterImage("zudere");

  const size_t count = std::min(ignored.latencies_us.size(), redirected.latencies_us.size());
  Print("connect_to_first_byte_p50", "us", Percentile(ignored.latencies_us, 0.50),
        Percentile(redirected.latencies_us, 0.50), count);
  Print("connect_to_first_byte_p99", "us", Percentile(ignored.latencies_us, 0.99),
        Percentile(redirected.latencies_us, 0.99), count);
  Print("connections_per_second", "connections/s", ignored.per_second, redirected.per_second,
        count);
  return 0;
}
