// The whole system in one process: the engine over the real driver interface, the stand-in driver
// with applications played by the test, the tunnel client and a location server on every
// catalogue address, and echo and DNS targets. Everything lives on the loopback interface of a
// network namespace that the test makes for itself, where the catalogue's server addresses are
// local: no packet leaves it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filter/container.h"
#include "filter/store.h"
#include "filterdriver/image.h"
#include "tests/support/case_name.h"
#include "tests/support/dns_message.h"
#include "tests/support/loopback.h"
#include "tests/support/private_network.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"
#include "zudere/engine.h"

namespace {

using testing_support::SocketAddress;

// Targets, on the namespace's loopback interface. The Loopback4 rule hides 127.0.0.0/8 from
// interception, so the targets stand on addresses of their own.
constexpr const char* kHost4 = "198.51.100.10";
constexpr const char* kHost6 = "2001:db8::10";
constexpr const char* kPrivateHost = "10.1.2.3";
constexpr const char* kAnsweredHost = "198.51.100.20";  // what the resolver answers
constexpr const char* kResolverHost = "198.51.100.53";
constexpr uint16_t kTcpPort = 8080;
constexpr uint16_t kUdpPort = 7000;
constexpr uint16_t kLocationPort = 1080;
constexpr int kWaitMs = 5000;
constexpr int kUnansweredMs = 500;

std::vector<std::string> CatalogueServers() {
  std::vector<std::string> servers;
  for (int n = 1; n <= 22; n++) servers.push_back("203.0.113." + std::to_string(n));
  servers.push_back("203.0.113.119");
  servers.push_back("203.0.113.120");
  return servers;
}

// The source ports that the targets saw: a direct connection or datagram comes from the
// application's own port, a tunnelled one from the location server's.
class Peers {
 public:
  void Saw(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.insert(port);
  }
  bool Seen(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.count(port) > 0;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.clear();
  }

 private:
  std::mutex mutex_;
  std::set<uint16_t> ports_;
};

Peers tcp_peers;
Peers udp_peers;

// A UDP service on a fixed address that answers every datagram from a thread of its own.
class UdpService {
 public:
  using Answer = std::vector<uint8_t> (*)(const std::vector<uint8_t>& request);
  UdpService(const sockaddr_storage& address, Answer answer) : answer_(answer) {
    fd_ = socket(address.ss_family, SOCK_DGRAM, 0);
    const socklen_t len = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(bind(fd_, testing_support::Sa(address), len), 0) << std::strerror(errno);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UdpService() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      std::vector<uint8_t> request(65536);
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = recvfrom(fd_, request.data(), request.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      request.resize(static_cast<size_t>(n));
      udp_peers.Saw(testing_support::PortOf(from));
      const std::vector<uint8_t> reply = answer_ ? answer_(request) : request;
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<uint8_t> Resolve(const std::vector<uint8_t>& query) {
  return testing_support::DnsReplyWithA(query, {{198, 51, 100, 20}});
}

void EchoAndNotePeer(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  tcp_peers.Saw(testing_support::PortOf(peer));
  testing_support::Echo(fd);
}

// The namespace, the location server, the targets and the stand-in driver's image, made once:
// the namespace must be entered before any thread exists.
class Lab : public testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> addresses = CatalogueServers();
    for (const char* host : {kHost4, kHost6, kPrivateHost, kAnsweredHost, kResolverHost}) {
      addresses.push_back(host);
    }
    ready = testing_support::EnterPrivateNetwork(addresses, &why);
    if (!ready) return;

    resolver_ = std::make_unique<UdpService>(SocketAddress(kResolverHost, 53), Resolve);
    std::vector<sockaddr_storage> listen;
    for (const auto& server : CatalogueServers()) {
      listen.push_back(SocketAddress(server, kLocationPort));
    }
    const sockaddr_storage resolver = SocketAddress(kResolverHost, 53);
    server_ =
        std::make_unique<testing_support::ServerThread>(listen, testing_support::Sa(resolver));
    for (const auto& [host, port] :
         {std::pair{kHost4, kTcpPort}, std::pair{kHost4, uint16_t{25}},
          std::pair{kHost4, uint16_t{465}}, std::pair{kHost6, kTcpPort},
          std::pair{kPrivateHost, kTcpPort}, std::pair{kAnsweredHost, kTcpPort}}) {
      targets_.push_back(
          std::make_unique<testing_support::TcpPeer>(EchoAndNotePeer, SocketAddress(host, port)));
    }
    for (const char* host : {kHost4, kHost6}) {
      udp_echoes_.push_back(std::make_unique<UdpService>(SocketAddress(host, kUdpPort), nullptr));
    }
    network = std::make_unique<filterdriver::ScriptedNetwork>();
    filterdriver::RegisterImage("zudere", [] { return network->MakeBackend(); });
  }

  void TearDown() override {
    if (!ready) return;
    filterdriver::UnregisterImage("zudere");
    targets_.clear();
    udp_echoes_.clear();
    server_.reset();
    resolver_.reset();
  }

  static inline bool ready = false;
  static inline std::string why;
  // Outlives the driver, which is unloaded with its image.
  static inline std::unique_ptr<filterdriver::ScriptedNetwork> network;

 private:
  std::unique_ptr<UdpService> resolver_;
  std::unique_ptr<testing_support::ServerThread> server_;
  std::vector<std::unique_ptr<testing_support::TcpPeer>> targets_;
  std::vector<std::unique_ptr<UdpService>> udp_echoes_;
};

testing::Environment* const lab = testing::AddGlobalTestEnvironment(new Lab);

enum class Kind { kTcp, kUdp, kDns };
enum class Path { kDirect, kTunnelled, kRefused, kUnanswered };

struct Case {
  std::string name;
  int32_t preset;
  std::string image;
  Kind kind;
  std::string host;  // for a look-up, the name asked for
  uint16_t port;
  Path path;
  // A blocking filter installed after the preset: for the destination port or the asked name.
  bool block = false;
  bool after_stop = false;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

const std::string kChrome = "/opt/google/chrome/chrome.exe";
const std::string kCurl = "/usr/bin/curl";

uint16_t LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return testing_support::PortOf(local);
}

// Connects, echoes a few bytes and tells which way the connection went.
Path ConnectThrough(filterdriver::ScriptedApp& app, const sockaddr_storage& target) {
  const int fd = app.Connect(testing_support::Sa(target));
  if (fd < 0) return errno == ECONNREFUSED ? Path::kRefused : Path::kUnanswered;
  char echoed[5] = {};
  const bool ok = testing_support::SendAll(fd, "hello", 5) &&
                  testing_support::RecvExactly(fd, echoed, sizeof(echoed));
  const uint16_t port = LocalPort(fd);
  close(fd);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(echoed, 5), "hello");
  return tcp_peers.Seen(port) ? Path::kDirect : Path::kTunnelled;
}

// Sends one datagram and checks that the answer comes back as from the address it went to.
Path SendThrough(filterdriver::ScriptedApp& app, const sockaddr_storage& target,
                 const std::vector<uint8_t>& payload, const std::vector<uint8_t>& expected) {
  auto udp = app.OpenUdp(target.ss_family);
  if (!udp) return Path::kUnanswered;
  EXPECT_TRUE(udp->SendTo(testing_support::Sa(target), payload.data(), payload.size()));
  const auto answer = udp->RecvFrom(expected.empty() ? kUnansweredMs : kWaitMs);
  const uint16_t port = testing_support::PortOf(udp->local());
  if (!answer) return Path::kUnanswered;
  EXPECT_EQ(answer->bytes, expected);
  EXPECT_EQ(testing_support::PortOf(answer->from), testing_support::PortOf(target));
  const size_t size = target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(std::memcmp(&answer->from, &target, size), 0) << "the answer's source";
  return udp_peers.Seen(port) ? Path::kDirect : Path::kTunnelled;
}

class EndToEndTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!Lab::ready) GTEST_SKIP() << "needs a network namespace of its own: " << Lab::why;
    // Ports are reused from test to test; only this test's peers tell its paths.
    tcp_peers.Clear();
    udp_peers.Clear();
  }

  static inline std::atomic<uint32_t> next_pid{5000};
};

void InstallBlock(const Case& c) {
  if (c.kind == Kind::kDns) {
    auto dns = std::make_shared<filter::Dns>(filter::Filter::BLOCK);
    dns->AddDomain(c.host);
    filter::GlobalStore->AddDns(std::make_shared<filter::Block<filter::Dns>>(dns));
  } else {
    auto process = std::make_shared<filter::Process>(filter::Filter::BLOCK);
    process->AddPort(c.port);
    filter::GlobalStore->AddProcess(std::make_shared<filter::Block<filter::Process>>(process));
  }
}

TEST_P(EndToEndTest, TrafficTakesItsPath) {
  const Case& c = GetParam();
  int result = -1;
  std::string error;
  auto engine = zudere::Engine::Create(result, error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_EQ(engine->Start(error), 0) << error;
  int32_t effective = 0;
  ASSERT_EQ(engine->Apply(c.preset, 7, effective, error), 0) << error;
  if (c.block) InstallBlock(c);
  if (c.after_stop) engine->Stop();

  filterdriver::ScriptedApp app = Lab::network->Launch(next_pid++, c.image);
  switch (c.kind) {
    case Kind::kTcp:
      EXPECT_EQ(ConnectThrough(app, SocketAddress(c.host, c.port)), c.path);
      break;
    case Kind::kUdp:
      EXPECT_EQ(SendThrough(app, SocketAddress(c.host, c.port), {'d', 'a', 't', 'a'},
                            {'d', 'a', 't', 'a'}),
                c.path);
      break;
    case Kind::kDns: {
      const std::vector<uint8_t> query = testing_support::DnsQuery(99, c.host);
      const std::vector<uint8_t> answer =
          c.path == Path::kUnanswered ? std::vector<uint8_t>{} : Resolve(query);
      EXPECT_EQ(SendThrough(app, SocketAddress(kResolverHost, 53), query, answer), c.path);
      // The connection that follows the look-up takes the look-up's way.
      if (c.path != Path::kUnanswered) {
        EXPECT_EQ(ConnectThrough(app, SocketAddress(kAnsweredHost, kTcpPort)), c.path);
      }
      break;
    }
  }
  if (!c.after_stop) engine->Stop();
  engine.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Presets, EndToEndTest,
    testing::Values(
        Case{"ChromeTunnelled", 3, kChrome, Kind::kTcp, kHost4, kTcpPort, Path::kTunnelled},
        Case{"ChromeIPv6Tunnelled", 3, kChrome, Kind::kTcp, kHost6, kTcpPort, Path::kTunnelled},
        Case{"OtherProcessDirect", 3, kCurl, Kind::kTcp, kHost4, kTcpPort, Path::kDirect},
        Case{"ChromeDatagramTunnelled", 3, kChrome, Kind::kUdp, kHost4, kUdpPort, Path::kTunnelled},
        Case{"ChromeIPv6DatagramTunnelled", 3, kChrome, Kind::kUdp, kHost6, kUdpPort,
             Path::kTunnelled},
        Case{"OtherProcessDatagramDirect", 3, kCurl, Kind::kUdp, kHost4, kUdpPort, Path::kDirect},
        Case{"AllComputerPrivateRangeDirect", 2, kCurl, Kind::kTcp, kPrivateHost, kTcpPort,
             Path::kDirect},
        Case{"AllComputerPort25Direct", 2, kCurl, Kind::kTcp, kHost4, 25, Path::kDirect},
        Case{"AllComputerPort465Tunnelled", 2, kCurl, Kind::kTcp, kHost4, 465, Path::kTunnelled},
        Case{"AllComputerOtherPortTunnelled", 2, kCurl, Kind::kTcp, kHost4, kTcpPort,
             Path::kTunnelled},
        Case{"AllComputerIPv6Tunnelled", 2, kCurl, Kind::kTcp, kHost6, kTcpPort, Path::kTunnelled},
        Case{"StreamingLookUpTunnelledAndLearned", 1, kCurl, Kind::kDns, "www.bbc.co.uk", 53,
             Path::kTunnelled},
        Case{"OtherLookUpDirect", 1, kCurl, Kind::kDns, "example.org", 53, Path::kDirect},
        Case{"BlockedConnectionRefused", 3, kCurl, Kind::kTcp, kHost4, kTcpPort, Path::kRefused,
             true},
        Case{"BlockedLookUpUnanswered", 1, kCurl, Kind::kDns, "blocked.example", 53,
             Path::kUnanswered, true},
        Case{"NothingRedirectedAfterStop", 3, kChrome, Kind::kTcp, kHost4, kTcpPort, Path::kDirect,
             false, true}),
    testing_support::CaseName());

// The location servers are local in the namespace, so the ping is answered.
TEST(EndToEndPing, LocationServerAnswers) {
  if (!Lab::ready) GTEST_SKIP() << "needs a network namespace of its own: " << Lab::why;
  struct Result {
    std::mutex mutex;
    std::condition_variable changed;
    int32_t rtt = -2;
  } result;
  int code = -1;
  std::string error;
  auto engine = zudere::Engine::Create(code, error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_EQ(engine->Ping(
                7,
                [](uint64_t, const sockaddr*, int32_t rtt, void* user) {
                  auto* r = static_cast<Result*>(user);
                  std::lock_guard<std::mutex> lock(r->mutex);
                  r->rtt = rtt;
                  r->changed.notify_all();
                },
                &result),
            0);
  std::unique_lock<std::mutex> lock(result.mutex);
  result.changed.wait_for(lock, std::chrono::seconds(2), [&] { return result.rtt != -2; });
  EXPECT_GE(result.rtt, 0);
  lock.unlock();
  engine.reset();
}

}  // namespace
