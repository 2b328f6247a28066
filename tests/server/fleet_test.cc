// Location servers of one location sharing their replay memory through a real redis-server on a
// Unix socket of the test's own: a greeting, channel hello or ping replayed to a sibling is
// refused there, and a store that dies, is silent or comes back stops no client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_program.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_socket.h"

namespace {

using server_testing::BuiltinCredential;
using server_testing::HelloOf;
using server_testing::ListenPort;
using server_testing::MetricsAddress;
using server_testing::MetricValue;
using server_testing::RunningServer;
using server_testing::Scrape;
using server_testing::ScratchDir;
using testing_support::Sa;
using testing_support::UdpSocket;

// What a refused hello may still wait for: the greeting time limit the servers are given, and a
// quarter more.
constexpr int kHelloTimeoutMs = 300;
constexpr int kRefusedWaitMs = kHelloTimeoutMs * 5 / 4 + 200;

bool Exists(const std::string& program) {
  return testing_support::RunProgram({"/bin/sh", "-c", "command -v " + program}).exit_code == 0;
}

bool Connectable(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// A redis-server of the test's own on a Unix socket in a scratch folder, without persistence:
// killed, it forgets everything, as a store without persistence does.
class Store {
 public:
  explicit Store(const ScratchDir& dir) : socket_(dir.File("redis.sock")), dir_(dir.File("")) {}
  ~Store() { Kill(); }

  void Start() {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(),
             "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", dir_.c_str(),
             "--logfile", (dir_ + "redis.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Connectable(socket_); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(Connectable(socket_)) << "redis-server did not start";
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Url() const { return "unix:" + socket_; }

 private:
  std::string socket_;
  std::string dir_;
  pid_t pid_ = -1;
};

class LocationServerFleet : public testing::Test {
 protected:
  void SetUp() override {
    if (!Exists("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  }

  // A server of the fleet, serving loopback targets, once it listens and uses `store_url`.
  std::unique_ptr<RunningServer> StartServer(const std::string& store_url,
                                             sockaddr_storage* address) {
    auto server = std::make_unique<RunningServer>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8", "--hello-timeout",
        std::to_string(kHelloTimeoutMs), "--replay-store", store_url, "--metrics", "127.0.0.1:0"});
    const std::vector<std::string> listening = server->WaitListening(1);
    EXPECT_EQ(listening.size(), 1u) << server->log();
    if (listening.size() == 1) *address = testing_support::Loopback4(ListenPort(listening[0]));
    EXPECT_TRUE(server->WaitFor("Metrics on http://", 5000)) << server->log();
    return server;
  }
};

// Sends a greeting and "ping" on a new connection: true when the target's echo came back.
bool Greet(const sockaddr_storage& server, const std::string& greeting) {
  const int fd = testing_support::ConnectTo(server);
  if (fd < 0) return false;
  const std::string wire = greeting + "ping";
  std::string got(DOZE_HELLO_REPLY_SIZE + 4, '\0');
  const bool served = testing_support::SendAll(fd, wire.data(), wire.size()) &&
                      testing_support::RecvExactly(fd, got.data(), got.size()) &&
                      got == std::string(DOZE_HELLO_REPLY) + "ping";
  close(fd);
  return served;
}

// Sends `hello` in one datagram from a socket of its own: true when the server answered.
bool Hail(const sockaddr_storage& server, const std::string& hello, int wait_ms) {
  UdpSocket socket;
  socket.SendTo(Sa(server), std::vector<uint8_t>(hello.begin(), hello.end()));
  return socket.Receive(wait_ms).has_value();
}

struct ReplayCase {
  const char* name;
  int type;  // DOZE_HELLO_CONNECT (a greeting, or with `udp` a channel hello) or _PING
  bool udp;
};

class LocationServerFleetReplay : public LocationServerFleet,
                                  public testing::WithParamInterface<ReplayCase> {};

TEST_P(LocationServerFleetReplay, IsRefusedBySiblingsAndServedWhenFresh) {
  const ReplayCase& c = GetParam();
  ScratchDir dir;
  Store store(dir);
  store.Start();
  testing_support::TcpPeer tcp_target(testing_support::Echo);
  testing_support::UdpResponder udp_target;
  sockaddr_storage target{};
  if (c.udp) {
    std::memcpy(&target, udp_target.address(), sizeof(sockaddr_in));
  } else {
    target = tcp_target.address();
  }
  sockaddr_storage first{};
  sockaddr_storage sibling{};
  auto server_a = StartServer(store.Url(), &first);
  auto server_b = StartServer(store.Url(), &sibling);
  ASSERT_TRUE(server_a->WaitFor("The replay store " + store.Url() + " is in use", 5000));
  ASSERT_TRUE(server_b->WaitFor("The replay store " + store.Url() + " is in use", 5000));

  auto hello = [&] {
    return HelloOf(BuiltinCredential(), c.type, c.udp && c.type == DOZE_HELLO_CONNECT ? 1 : 0,
                   c.type == DOZE_HELLO_CONNECT ? &target : nullptr);
  };
  auto served = [&](const sockaddr_storage& server, const std::string& wire, int wait_ms) {
    return c.udp ? Hail(server, wire, wait_ms) : Greet(server, wire);
  };
  const std::string captured = hello();
  EXPECT_TRUE(served(first, captured, 2000)) << server_a->log();
  EXPECT_FALSE(served(sibling, captured, kRefusedWaitMs)) << server_b->log();
  // A fresh one from the same client is served by the sibling all the same.
  EXPECT_TRUE(served(sibling, hello(), 2000)) << server_b->log();
  if (c.type == DOZE_HELLO_CONNECT && !c.udp) {
    EXPECT_EQ(tcp_target.accepted(), 2);
  }
  const std::string page = Scrape(MetricsAddress(server_b->log()));
  EXPECT_EQ(MetricValue(page, "location_server_replay_store_lookups_total{result=\"seen\"}"), 1)
      << page;
  EXPECT_EQ(MetricValue(page, "location_server_refused_total{reason=\"replay\"}"), 1) << page;
  EXPECT_EQ(
      testing_support::RunProgram({"/bin/sh", "-c", "exec promtool check metrics"}, page).exit_code,
      0)
      << page;

  server_a->Stop(SIGTERM);
  server_b->Stop(SIGTERM);
  EXPECT_NE(server_b->log().find("replayed (seen by another server), refused"), std::string::npos)
      << server_b->log();
}

INSTANTIATE_TEST_SUITE_P(Hellos, LocationServerFleetReplay,
                         testing::Values(ReplayCase{"Greeting", DOZE_HELLO_CONNECT, false},
                                         ReplayCase{"ChannelHello", DOZE_HELLO_CONNECT, true},
                                         ReplayCase{"Ping", DOZE_HELLO_PING, true}),
                         testing_support::CaseName());

// Clients connect one after another, to either server, while the store is killed and started
// again: every one is served. A greeting one server saw while the store was away is refused by
// the other once the store is back: the server wrote it then.
TEST_F(LocationServerFleet, TheStoreKilledAndRestartedLosesNoClient) {
  ScratchDir dir;
  Store store(dir);
  store.Start();
  testing_support::TcpPeer target(testing_support::Echo);
  sockaddr_storage first{};
  sockaddr_storage sibling{};
  auto server_a = StartServer(store.Url(), &first);
  auto server_b = StartServer(store.Url(), &sibling);
  ASSERT_TRUE(server_a->WaitFor("is in use", 5000)) << server_a->log();
  ASSERT_TRUE(server_b->WaitFor("is in use", 5000)) << server_b->log();

  std::atomic<bool> running{true};
  std::atomic<int> sent{0};
  std::atomic<int> served{0};
  std::thread clients([&] {
    while (running) {
      const sockaddr_storage& server = sent % 2 == 0 ? first : sibling;
      sent++;
      if (Greet(server, HelloOf(BuiltinCredential(), DOZE_HELLO_CONNECT, 0, &target.address()))) {
        served++;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const sockaddr_storage metrics = MetricsAddress(server_a->log());
  EXPECT_EQ(MetricValue(Scrape(metrics), "location_server_replay_store_up"), 1);
  store.Kill();
  EXPECT_TRUE(server_a->WaitFor("is unreachable", 2000)) << server_a->log();
  EXPECT_EQ(MetricValue(Scrape(metrics), "location_server_replay_store_up"), 0);
  const std::string during = HelloOf(BuiltinCredential(), DOZE_HELLO_CONNECT, 0, &target.address());
  EXPECT_TRUE(Greet(first, during)) << server_a->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  store.Start();
  EXPECT_TRUE(server_a->WaitFor("The replay store " + store.Url() + " is back", 8000))
      << server_a->log();
  EXPECT_TRUE(server_b->WaitFor("The replay store " + store.Url() + " is back", 8000))
      << server_b->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  running = false;
  clients.join();

  EXPECT_GT(sent, 20);
  EXPECT_EQ(served, sent);
  EXPECT_FALSE(Greet(sibling, during)) << server_b->log();
  EXPECT_EQ(MetricValue(Scrape(metrics), "location_server_replay_store_up"), 1);
  server_a->Stop(SIGTERM);
  server_b->Stop(SIGTERM);
}

// A store that chooses its database and then never answers: every greeting is served after the
// store's time limit at most, and the server says once that it goes on alone, however often it
// connects again.
TEST_F(LocationServerFleet, ASilentStoreHoldsNoGreetingBeyondItsTimeLimit) {
  ScratchDir dir;
  const std::string path = dir.File("silent.sock");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  std::atomic<bool> running{true};
  std::atomic<int> connections{0};
  std::thread silent([&] {
    std::vector<int> held;
    while (running) {
      pollfd pfd{listener, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      connections++;
      char request[256];
      if (recv(fd, request, sizeof(request), 0) > 0) {
        EXPECT_EQ(send(fd, "+OK\r\n", 5, MSG_NOSIGNAL), 5);
      }
      held.push_back(fd);
    }
    for (int fd : held) close(fd);
  });
  testing_support::TcpPeer target(testing_support::Echo);
  sockaddr_storage address{};
  auto server = StartServer("unix:" + path, &address);
  EXPECT_TRUE(server->WaitFor("is in use", 5000)) << server->log();

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  int greetings = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        Greet(address, HelloOf(BuiltinCredential(), DOZE_HELLO_CONNECT, 0, &target.address())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    greetings++;
  }
  server->Stop(SIGTERM);
  running = false;
  silent.join();
  close(listener);
  EXPECT_EQ(target.accepted(), greetings);
  EXPECT_GE(connections, 2) << "it connected again";
  const std::string& log = server->log();
  const std::string line = "is unreachable (no answer within 50 ms)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("is unreachable", log.find(line) + 1), std::string::npos) << "logged once:\n"
                                                                               << log;
  EXPECT_EQ(log.find("is back"), std::string::npos) << log;
}

// A store whose address refuses the connection is told unreachable at once, and tried again
// without a line each time; greetings are served meanwhile.
TEST_F(LocationServerFleet, AStoreThatRefusesIsToldAtOnceAndStopsNoGreeting) {
  const sockaddr_storage refusing = testing_support::RefusingAddress();
  testing_support::TcpPeer target(testing_support::Echo);
  sockaddr_storage address{};
  auto server = StartServer(
      "redis://127.0.0.1:" + std::to_string(testing_support::PortOf(refusing)), &address);
  EXPECT_TRUE(server->WaitFor("is unreachable (Connection refused)", 500)) << server->log();
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(
        Greet(address, HelloOf(BuiltinCredential(), DOZE_HELLO_CONNECT, 0, &target.address())));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  server->Stop(SIGTERM);
  const std::string& log = server->log();
  EXPECT_EQ(log.find("is unreachable", log.find("is unreachable") + 1), std::string::npos) << log;
}

}  // namespace
