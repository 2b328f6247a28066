// The stand-in driver end to end: the user-mode driver interface talks to it through its device,
// and scripted applications see what the handlers decided.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "driver/nfapi.h"
#include "filterdriver/image.h"
#include "platform/sync.h"
#include "tests/support/case_name.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/udp_socket.h"

namespace filterdriver {
namespace {

using testing_support::SocketAddress;

constexpr char kDriverName[] = "zuderetest";
constexpr uint32_t kAppPid = 4242;
constexpr char kAppImage[] = "/usr/bin/curl";

// Lets sockaddr_storage values be passed where the socket calls and handlers take a sockaddr
// pointer.
const sockaddr* Sa(const sockaddr_storage& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

socklen_t SizeOf(const sockaddr* addr) {
  return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// What the handlers of the current test do and saw. Handlers run on the interface's workers.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*)> on_connect;
  using Datagram = std::function<void(nfapi::ENDPOINT_ID, const unsigned char*, const char*, int,
                                      nfapi::UdpOptions*)>;
  Datagram on_send;
  Datagram on_receive;
  int connect_requests = 0;
  int tcp_established = 0;
  int tcp_closed = 0;
  size_t tcp_bytes = 0;  // passed through the handlers, both directions
  int udp_opened = 0;
  int udp_closed = 0;
  nfapi::UdpConnInfo udp_info{};

  // Returns false if `done` still fails after five seconds; each handler notifies `changed` after
  // it updates a count.
  template <typename Predicate>
  bool WaitFor(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), done);
  }
};

// Points at the running test's Script and is null between tests; the handlers dereference it
// without checking.
Script* script = nullptr;

void Nothing() {}
void NothingFor(nfapi::ENDPOINT_ID) {}

// Connections kept in user mode: counted and passed on unchanged, as the proxy does.
void OnTcpEstablished(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*) {
  std::lock_guard lock(script->mutex);
  ++script->tcp_established;
  script->changed.notify_all();
}

void OnTcpClosed(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*) {
  std::lock_guard lock(script->mutex);
  ++script->tcp_closed;
  script->changed.notify_all();
}

// Bytes are counted and then injected back in the same direction, so a connection kept in user
// mode carries its data unchanged.
void OnTcpReceive(nfapi::ENDPOINT_ID id, const char* data, int len) {
  {
    std::lock_guard lock(script->mutex);
    script->tcp_bytes += static_cast<size_t>(len);
  }
  nfapi::injectTcpReceive(id, data, len);
}

void OnTcpSend(nfapi::ENDPOINT_ID id, const char* data, int len) {
  {
    std::lock_guard lock(script->mutex);
    script->tcp_bytes += static_cast<size_t>(len);
  }
  nfapi::injectTcpSend(id, data, len);
}

void OnConnect(nfapi::ENDPOINT_ID id, nfapi::TcpConnInfo* info) {
  std::lock_guard lock(script->mutex);
  ++script->connect_requests;
  // The test's on_connect runs with the mutex held, so it may edit `info` but must not take the
  // lock itself.
  if (script->on_connect) script->on_connect(id, info);
  script->changed.notify_all();
}

void OnUdpOpened(nfapi::ENDPOINT_ID, nfapi::UdpConnInfo* info) {
  std::lock_guard lock(script->mutex);
  ++script->udp_opened;
  // Only the latest opened socket's info is kept.
  script->udp_info = *info;
  script->changed.notify_all();
}

void OnUdpClosed(nfapi::ENDPOINT_ID, nfapi::UdpConnInfo*) {
  std::lock_guard lock(script->mutex);
  ++script->udp_closed;
  script->changed.notify_all();
}

// UDP connect requests are left exactly as they arrive.
void OnUdpConnect(nfapi::ENDPOINT_ID, nfapi::UdpConnectRequest*) {}

void OnUdpSend(nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* data, int len,
               nfapi::UdpOptions* options) {
  std::lock_guard lock(script->mutex);
  // Runs with the mutex held, like on_receive below.
  if (script->on_send) script->on_send(id, remote, data, len, options);
}

void OnUdpReceive(nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* data, int len,
                  nfapi::UdpOptions* options) {
  std::lock_guard lock(script->mutex);
  if (script->on_receive) script->on_receive(id, remote, data, len, options);
}

// These are initialised by position, so each entry must sit in its own slot of EventHandlers.
nfapi::EventHandlers kHandlers = {
    Nothing,      Nothing,    OnConnect,  OnTcpEstablished, OnTcpClosed,  OnTcpReceive,
    OnTcpSend,    NothingFor, NothingFor, OnUdpOpened,      OnUdpConnect, OnUdpClosed,
    OnUdpReceive, OnUdpSend,  NothingFor, NothingFor,
};

ScriptedNetwork& Network() {
  // The object is never destroyed, so no exit-time destructor can run while the backend still
  // refers to it.
  static ScriptedNetwork* network = new ScriptedNetwork;  // outlives the loaded driver
  return *network;
}

nfapi::FilterRule Rule(int protocol, uint32_t flags) {
  nfapi::FilterRule rule{};
  rule.protocol = protocol;
  rule.direction = 2;
  rule.filteringFlag = flags;
  return rule;
}

// Adds the driver image to the platform's table; the first session installs its service and
// starts it, which loads the driver and registers its device. Once per process, as the image and
// service tables are process-wide.
class DriverEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    RegisterImage(kDriverName, [] { return Network().MakeBackend(); });
    nfapi::EventHandlers handlers = kHandlers;
    ASSERT_EQ(nfapi::startSession(kDriverName, &handlers), nfapi::SUCCESS);
    // Only the install and load matter here, since every test starts its own session in SetUp.
    nfapi::stopSession();
    ASSERT_NE(LoadedDriver(kDriverName), nullptr);
  }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new DriverEnvironment);

class NfapiTest : public testing::Test {
 protected:
  void SetUp() override {
    // Assigned before the session starts because the handlers dereference it as soon as they run.
    script = &script_;
    ASSERT_EQ(nfapi::startSession(kDriverName, &kHandlers), nfapi::SUCCESS);
    // No loopback rule: every test's traffic is on loopback.
    const nfapi::FilterRule datagrams = Rule(IPPROTO_UDP, nfapi::NF_FILTER);
    // TCP rules only indicate connect requests, so on_connect decides the fate of each connection.
    const nfapi::FilterRule connections = Rule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS);
    ASSERT_EQ(nfapi::addFilterRule(&datagrams, false), nfapi::SUCCESS);
    ASSERT_EQ(nfapi::addFilterRule(&connections, false), nfapi::SUCCESS);
  }

  void TearDown() override {
    EXPECT_EQ(nfapi::clearFilterRules(), nfapi::SUCCESS);
    nfapi::stopSession();
    // Cleared only after stopSession, so no handler can run against a dead Script.
    script = nullptr;
  }

  Script script_;
  // Initialised after script_ for each test, so every test's application has pid kAppPid and image
  // kAppImage.
  ScriptedApp app_ = Network().Launch(kAppPid, kAppImage);
};

// A loopback listener that notes the peer port of what it accepts and echoes.
class Listener {
 public:
  // An echoing TCP peer on the loopback address of `family`.
  explicit Listener(int family)
      : peer_([this](int fd) { Serve(fd); },
              family == AF_INET6 ? testing_support::Loopback6() : testing_support::Loopback4()) {}
  const sockaddr_storage& address() const { return peer_.address(); }
  int accepted() const { return peer_.accepted(); }
  uint16_t WaitPeerPort() {
    // Polls every 10 ms for up to 500 rounds (about five seconds) and returns 0 if nothing was
    // served in that time.
    for (int i = 0; i < 500 && peer_port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peer_port_;
  }

 private:
  void Serve(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
    peer_port_ = testing_support::PortOf(peer);
    testing_support::Echo(fd);
  }
  // Atomic because the accepting callback writes it while the test reads it; it is 0 until a
  // connection has been served.
  std::atomic<uint16_t> peer_port_{0};
  testing_support::TcpPeer peer_;
};

enum class Decision { kUnchanged, kReAimed, kBlocked, kKept };

struct ConnectCase {
  std::string name;
  int family;
  Decision decision;
};

class NfapiConnectTest : public NfapiTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(NfapiConnectTest, HandlerDecidesWhereTheConnectionGoes) {
  const ConnectCase& c = GetParam();
  Listener destination(c.family);
  Listener tunnel(c.family);
  script_.on_connect = [&](nfapi::ENDPOINT_ID, nfapi::TcpConnInfo* info) {
    // Blocked and kept only add a flag; re-aimed rewrites the remote address to the tunnel and
    // claims this process as the owner.
    if (c.decision == Decision::kBlocked) info->filteringFlag |= nfapi::NF_BLOCK;
    if (c.decision == Decision::kKept) info->filteringFlag |= nfapi::NF_FILTER;
    if (c.decision == Decision::kReAimed) {
      // As the proxy does: the info arrives with the platform's families.
      sa_family_t family;
      // remoteAddress is raw bytes in sockaddr layout, so the family is read from its first bytes
      // with memcpy.
      std::memcpy(&family, info->remoteAddress, sizeof(family));
      EXPECT_EQ(family, c.family);
      std::memcpy(info->remoteAddress, &tunnel.address(), SizeOf(Sa(tunnel.address())));
      info->processId = platform::CurrentProcessId();
    }
  };

  const int fd = app_.Connect(Sa(destination.address()));
  // errno is saved at once, before any assertion can change it.
  const int error = errno;
  EXPECT_EQ(script_.connect_requests, 1);
  if (c.decision == Decision::kBlocked) {
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_EQ(destination.accepted(), 0);
    return;
  }
  ASSERT_GE(fd, 0) << strerror(error);
  ASSERT_TRUE(testing_support::SendAll(fd, "hi", 2));
  char echoed[2];
  EXPECT_TRUE(testing_support::RecvExactly(fd, echoed, 2));
  if (c.decision == Decision::kKept) {
    // The application holds its end of a pair: the bytes went through the handlers both ways,
    // and so do the ends, after which the driver reports the connection closed.
    close(fd);
    ASSERT_TRUE(script_.WaitFor([&] { return script_.tcp_closed == 1; }));
    std::lock_guard lock(script_.mutex);
    EXPECT_EQ(script_.tcp_established, 1);
    // Four bytes in total: "hi" going out and its two-byte echo coming back.
    EXPECT_EQ(script_.tcp_bytes, 4u);
    EXPECT_GT(destination.WaitPeerPort(), 0);
    return;
  }
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
  // When the listener's peer port equals the application's local port, the connection reached that
  // listener directly, with nothing in between.
  Listener& reached = c.decision == Decision::kReAimed ? tunnel : destination;
  EXPECT_EQ(reached.WaitPeerPort(), testing_support::PortOf(local));
  close(fd);
  std::lock_guard lock(script_.mutex);
  // A connection that was not kept is never reported as established to user mode.
  EXPECT_EQ(script_.tcp_established, 0);
}

INSTANTIATE_TEST_SUITE_P(Decisions, NfapiConnectTest,
                         testing::Values(ConnectCase{"UnchangedIpv4", AF_INET,
                                                     Decision::kUnchanged},
                                         ConnectCase{"ReAimedIpv4", AF_INET, Decision::kReAimed},
                                         ConnectCase{"ReAimedIpv6", AF_INET6, Decision::kReAimed},
                                         ConnectCase{"BlockedIpv4", AF_INET, Decision::kBlocked},
                                         ConnectCase{"KeptIpv4", AF_INET, Decision::kKept}),
                         testing_support::CaseName());

enum class UdpPolicy { kPassBothWays, kAnswerLocally };

struct UdpCase {
  std::string name;
  int family;
  std::string ip;
  UdpPolicy policy;
};

class NfapiUdpTest : public NfapiTest, public testing::WithParamInterface<UdpCase> {};

TEST_P(NfapiUdpTest, HandlersInjectWhatReallyLeavesAndArrives) {
  const UdpCase& c = GetParam();
  testing_support::UdpResponder echo(nullptr, c.ip);
  // A documentation-range address that is never contacted; it is used only as the source of the
  // locally injected answer.
  const sockaddr_storage answerer =
      SocketAddress(c.family == AF_INET6 ? "2001:db8::53" : "192.0.2.53", 53);
  script_.on_send = [&](nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* data,
                        int len, nfapi::UdpOptions* options) {
    if (c.policy == UdpPolicy::kPassBothWays) {
      nfapi::injectUdpSend(id, remote, data, len, options);
    } else {
      // Instead of sending, this answers at once with "answer" from `answerer`, so the datagram
      // never leaves.
      nfapi::injectUdpReceive(id, reinterpret_cast<const unsigned char*>(&answerer), "answer", 6,
                              nullptr);
    }
  };
  // Received datagrams pass through unchanged under both policies.
  script_.on_receive = [](nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* data,
                          int len, nfapi::UdpOptions* options) {
    nfapi::injectUdpReceive(id, remote, data, len, options);
  };

  std::unique_ptr<ScriptedUdp> socket = app_.OpenUdp(c.family);
  ASSERT_NE(socket, nullptr);
  sockaddr_storage expected_from{};
  std::string expected_bytes;
  if (c.policy == UdpPolicy::kPassBothWays) {
    std::memcpy(&expected_from, echo.address(), SizeOf(echo.address()));
    expected_bytes = "ping";  // from the echo: it really left and really came back
  } else {
    expected_from = answerer;
    expected_bytes = "answer";
  }
  // Every exchange of the socket, not only its first: the driver asks for each next answer.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(socket->SendTo(echo.address(), "ping", 4));
    const std::optional<ScriptedDatagram> got = socket->RecvFrom(5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), expected_bytes);
    // Only the family's own sockaddr length is compared, so padding past it does not matter.
    EXPECT_EQ(std::memcmp(&got->from, &expected_from, SizeOf(Sa(expected_from))), 0);
  }
  if (c.policy == UdpPolicy::kAnswerLocally) {
    EXPECT_EQ(echo.answered(), 0);  // nothing left the socket
  }

  socket.reset();
  // Destroying the socket closes it, and the driver then reports the close.
  ASSERT_TRUE(script_.WaitFor([&] { return script_.udp_closed == 1; }));
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.udp_opened, 1);
  // The open report names the scripted application's pid and the socket's family.
  EXPECT_EQ(script_.udp_info.processId, kAppPid);
  EXPECT_EQ(script_.udp_info.ipFamily, c.family);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, NfapiUdpTest,
    testing::Values(UdpCase{"PassBothWaysIpv4", AF_INET, "127.0.0.1", UdpPolicy::kPassBothWays},
                    UdpCase{"PassBothWaysIpv6", AF_INET6, "::1", UdpPolicy::kPassBothWays},
                    UdpCase{"AnswerLocallyIpv4", AF_INET, "127.0.0.1", UdpPolicy::kAnswerLocally}),
    testing_support::CaseName());

TEST_F(NfapiTest, ProcessImagePathOfAScriptedApplication) {
  wchar_t path[260];
  // The buffer holds 260 wide characters, and the image path comes back with a drive prefix and
  // backslashes.
  ASSERT_TRUE(nfapi::processImagePath(kAppPid, path, 260));
  EXPECT_EQ(std::wstring(path), L"C:\\usr\\bin\\curl");
  EXPECT_FALSE(nfapi::processImagePath(kAppPid + 1, path, 260));  // no such process
}

TEST_F(NfapiTest, OpenersOwnTrafficIsNeverPresented) {
  Listener destination(AF_INET);
  testing_support::UdpResponder echo;
  // Launched with this process's own id, so all of its traffic belongs to the session's opener.
  ScriptedApp self = Network().Launch(platform::CurrentProcessId(), "/usr/bin/zudere-test");

  const int fd = self.Connect(Sa(destination.address()));
  ASSERT_GE(fd, 0);
  close(fd);
  std::unique_ptr<ScriptedUdp> socket = self.OpenUdp(AF_INET);
  ASSERT_TRUE(socket->SendTo(echo.address(), "mine", 4));
  ASSERT_TRUE(socket->RecvFrom(5000).has_value());
  socket.reset();
  // Another application's datagram is presented after anything of the opener's would have been.
  std::unique_ptr<ScriptedUdp> other = app_.OpenUdp(AF_INET);
  ASSERT_TRUE(other->SendTo(echo.address(), "theirs", 6));
  ASSERT_TRUE(script_.WaitFor([&] { return script_.udp_info.processId == kAppPid; }));
  std::lock_guard lock(script_.mutex);
  // With no connect request and only one open, nothing of the opener's was presented.
  EXPECT_EQ(script_.connect_requests, 0);
  EXPECT_EQ(script_.udp_opened, 1);
}

}  // namespace
}  // namespace filterdriver
