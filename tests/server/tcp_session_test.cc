// The location server's TCP side with hellos built by the test: what it accepts, and that
// whatever it refuses gets not a single byte back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doze/crypto.h"
#include "doze/hello.h"
#include "doze/target.h"
#include "server/server.h"
#include "server/tcp_session.h"
#include "tests/support/case_name.h"
#include "tests/support/loopback.h"
#include "tests/support/no_descriptors_left.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::ConnectTo;
using testing_support::Loopback4;
using testing_support::Sa;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kHelloTimeoutMs = 300;

doze_credential_t Builtin() {
  doze_credential_t credential;
  EXPECT_EQ(doze_crypto_startup(), 0);
  EXPECT_EQ(
      doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential),
      DOZE_CREDENTIAL_SIZE);
  return credential;
}

Bytes Hello(const doze_credential_t& credential, const sockaddr_storage& target) {
  doze_session_keys_t keys;
  doze_hello_t hello;
  Bytes wire(DOZE_HELLO_WIRE_CAPACITY);
  EXPECT_EQ(doze_session_keys_init(&keys, 0), 0);
  EXPECT_EQ(doze_hello_init_target(&hello, &credential, &keys, Sa(target)), 0);
  EXPECT_EQ(doze_hello_serialize(&hello, wire.data(), wire.size()), DOZE_HELLO_SIZE);
  wire.resize(doze_hello_append_target(&hello, wire.data(), wire.size()));
  return wire;
}

Bytes HelloOfType(int type) {
  const doze_credential_t credential = Builtin();
  doze_session_keys_t keys;
  doze_hello_t hello;
  Bytes wire(DOZE_HELLO_WIRE_CAPACITY);
  EXPECT_EQ(doze_session_keys_init(&keys, 1), 0);
  EXPECT_EQ(doze_hello_init(&hello, &credential, &keys, type), 0);
  wire.resize(doze_hello_serialize(&hello, wire.data(), wire.size()));
  return wire;
}

Bytes HelloWithOtherKey(const sockaddr_storage& target) {
  doze_credential_t credential = Builtin();
  credential.key[0] ^= 1;
  return Hello(credential, target);
}

// A well sealed target block whose family tag is neither IPv4 nor IPv6.
Bytes HelloWithUnknownFamily(const sockaddr_storage& target) {
  const doze_credential_t credential = Builtin();
  Bytes wire = Hello(credential, target);
  uint8_t area[DOZE_TARGET_SIZE] = {};
  EXPECT_EQ(doze_target_serialize(Sa(target), area, sizeof(area)), DOZE_TARGET_SIZE);
  area[0] = 3;
  doze_crypto_t ctx;
  doze_crypto_init(&ctx, credential.key);
  EXPECT_EQ(doze_crypto_encode(&ctx, area, DOZE_TARGET_SEALED_SIZE, wire.data() + DOZE_HELLO_SIZE,
                               DOZE_HELLO_TARGET_BLOCK_SIZE),
            DOZE_HELLO_TARGET_BLOCK_SIZE);
  return wire;
}

Bytes HalfAHello(const sockaddr_storage& target) {
  Bytes wire = Hello(Builtin(), target);
  wire.resize(100);
  return wire;
}

Bytes HelloToNowhere(const sockaddr_storage&) {
  return Hello(Builtin(), testing_support::RefusingAddress());
}

// What a prober might send: a first byte of another protocol, and hello-sized or longer junk.
Bytes Junk(size_t len, uint8_t first) {
  Bytes junk(len);
  for (size_t i = 0; i < len; i++) junk[i] = static_cast<uint8_t>(i * 131 + 7);
  junk[0] = first;
  return junk;
}

struct RefusedCase {
  const char* name;
  Bytes (*make)(const sockaddr_storage& target);
  const char* logged;  // part of the one warning line
};

class ServerTcpRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(ServerTcpRefuses, ClosesWithoutAByteOfReply) {
  const RefusedCase& c = GetParam();
  testing_support::TcpPeer target(testing_support::Echo);
  const Bytes wire = c.make(target.address());
  std::string log;
  {
    testing_support::ServerThread server(kHelloTimeoutMs);
    testing_support::StderrCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectTo(server.address4());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
    bool eof = false;
    EXPECT_EQ(testing_support::RecvToEnd(fd, &eof), "");
    EXPECT_TRUE(eof) << "closed with a reset, not an orderly end";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(kHelloTimeoutMs));
    EXPECT_LT(elapsed, std::chrono::milliseconds(kHelloTimeoutMs * 5 / 4 + 500));
    close(fd);
    log = capture.Take();
  }
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  EXPECT_EQ(target.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hellos, ServerTcpRefuses,
    testing::Values(
        RefusedCase{"SealedWithAnotherKey", HelloWithOtherKey,
                    "hello rejected: illegal byte sequence"},
        RefusedCase{"DnsType", [](const sockaddr_storage&) { return HelloOfType(DOZE_HELLO_DNS); },
                    "hello of type 3 refused"},
        RefusedCase{"PingType",
                    [](const sockaddr_storage&) { return HelloOfType(DOZE_HELLO_PING); },
                    "hello of type 4 refused"},
        RefusedCase{"UnknownTargetFamily", HelloWithUnknownFamily,
                    "hello rejected: invalid argument"},
        RefusedCase{"IncompleteThenSilent", HalfAHello, "timed out waiting for its hello"},
        RefusedCase{"AnotherProtocolsFirstByte",
                    [](const sockaddr_storage&) { return Junk(1, 0x16); },
                    "hello of type 22 refused"},
        RefusedCase{"JunkOfAHellosLength",
                    [](const sockaddr_storage&) { return Junk(DOZE_HELLO_TARGET_SIZE, 2); },
                    "hello rejected"},
        RefusedCase{"JunkOneByteLonger",
                    [](const sockaddr_storage&) { return Junk(DOZE_HELLO_TARGET_SIZE + 1, 2); },
                    "hello rejected"},
        RefusedCase{"ManyKilobytesOfJunk", [](const sockaddr_storage&) { return Junk(20000, 2); },
                    "hello rejected"}),
    testing_support::CaseName());

// The reply leaves as soon as the hello opens; a target that cannot be reached then ends the
// connection at once, with an orderly end.
TEST(ServerTcp, AnUnreachableTargetEndsTheConnectionAfterTheReply) {
  const Bytes wire = HelloToNowhere(Loopback4());
  std::string log;
  {
    testing_support::ServerThread server(kHelloTimeoutMs);
    testing_support::StderrCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectTo(server.address4());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
    bool eof = false;
    EXPECT_EQ(testing_support::RecvToEnd(fd, &eof), DOZE_HELLO_REPLY);
    EXPECT_TRUE(eof);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHelloTimeoutMs));
    close(fd);
    log = capture.Take();
  }
  EXPECT_NE(log.find("cannot reach its target"), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

// A client holding the credential asks for a target on the server's loopback: unless the
// operator opened loopback, it meets what an unreachable target gives, and the target sees
// nothing.
struct EgressCase {
  const char* name;
  bool loopback_targets;
  bool reached;
};

class ServerTcpEgress : public testing::TestWithParam<EgressCase> {};

TEST_P(ServerTcpEgress, ALoopbackTargetIsReachedOnlyWhereAllowed) {
  const EgressCase& c = GetParam();
  testing_support::TcpPeer target(testing_support::Echo);
  std::string log;
  {
    testing_support::ServerThread server(kHelloTimeoutMs, nullptr,
                                         {.local_targets = c.loopback_targets});
    testing_support::StderrCapture capture;
    const Bytes wire = Hello(Builtin(), target.address());
    const int fd = ConnectTo(server.address4());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
    std::string reply(DOZE_HELLO_REPLY_SIZE, '\0');
    ASSERT_TRUE(testing_support::RecvExactly(fd, reply.data(), reply.size()));
    EXPECT_EQ(reply, DOZE_HELLO_REPLY);
    if (c.reached) {
      std::string echoed(4, '\0');
      ASSERT_TRUE(testing_support::SendAll(fd, "ping", 4));
      ASSERT_TRUE(testing_support::RecvExactly(fd, echoed.data(), echoed.size()));
      EXPECT_EQ(echoed, "ping");
    } else {
      bool eof = false;
      EXPECT_EQ(testing_support::RecvToEnd(fd, &eof), "");
      EXPECT_TRUE(eof);
    }
    close(fd);
    log = capture.Take();
  }
  EXPECT_EQ(target.accepted(), c.reached ? 1 : 0) << log;
  const std::string refused =
      "target 127.0.0.1:" + std::to_string(testing_support::PortOf(target.address())) +
      " refused by the egress policy";
  EXPECT_EQ(log.find(refused) != std::string::npos, !c.reached) << log;
}

INSTANTIATE_TEST_SUITE_P(Policies, ServerTcpEgress,
                         testing::Values(EgressCase{"ClosedByDefault", false, false},
                                         EgressCase{"LoopbackAllowed", true, true}),
                         testing_support::CaseName());

// One server for two locations: the target sees the address of the location the client reached,
// as it would with one host per location.
class ServerTcpSource : public testing::TestWithParam<size_t> {};

TEST_P(ServerTcpSource, TheTargetSeesTheAddressTheClientReached) {
  std::mutex mutex;
  std::vector<std::string> seen;
  testing_support::TcpPeer target([&](int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(text);
    }
    close(fd);
  });
  const std::vector<std::string> locations = {"127.0.0.2", "127.0.0.3"};
  testing_support::ServerThread server({testing_support::SocketAddress(locations[0], 0),
                                        testing_support::SocketAddress(locations[1], 0)},
                                       nullptr);
  ASSERT_EQ(server.addresses().size(), 2u);
  const Bytes wire = Hello(Builtin(), target.address());
  const int fd = ConnectTo(server.addresses()[GetParam()]);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
  EXPECT_EQ(testing_support::RecvToEnd(fd), DOZE_HELLO_REPLY);
  close(fd);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, std::vector<std::string>{locations[GetParam()]});
}

INSTANTIATE_TEST_SUITE_P(Locations, ServerTcpSource, testing::Values(0, 1),
                         [](const testing::TestParamInfo<size_t>& row) {
                           return "Location" + std::to_string(row.param + 1);
                         });

TEST(ServerTcp, RepliesThenRelaysBytesThatCameWithTheHello) {
  testing_support::TcpPeer target(testing_support::Echo);
  std::string log;
  {
    testing_support::ServerThread server;
    Bytes wire = Hello(Builtin(), target.address());
    const std::string payload = "sent in the same write as the hello";
    wire.insert(wire.end(), payload.begin(), payload.end());

    testing_support::StderrCapture capture;
    const int fd = ConnectTo(server.address6());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
    const std::string expected = std::string(DOZE_HELLO_REPLY) + payload;
    std::string got(expected.size(), '\0');
    ASSERT_TRUE(testing_support::RecvExactly(fd, got.data(), got.size()));
    EXPECT_EQ(got, expected);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(testing_support::RecvToEnd(fd), "");
    close(fd);
    // The session ends once both ends were passed on; its line follows the last of them.
    EXPECT_TRUE(capture.WaitFor("relay tcp ", 10000));
    log = capture.Take();
  }
  EXPECT_EQ(target.accepted(), 1);
  // One line for what went through: 35 bytes each way.
  const std::string to =
      "to=127.0.0.1:" + std::to_string(testing_support::PortOf(target.address()));
  EXPECT_EQ(log.rfind("relay tcp from=[::1]:", 0), 0u) << log;
  EXPECT_NE(log.find(" " + to + " up=35 down=35 ms="), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

// A session that has moved enough goes on without copying its bytes through the server. Each
// end sends its stream while it reads the other's, and ends only once it has read all of it:
// every byte arrives in order, a slow reader on either end holds the sender back without loss,
// and the end of one side closes the session only after what it sent was passed on.
struct BulkCase {
  const char* name;
  size_t up;                               // bytes the client sends
  size_t down;                             // bytes the target sends
  std::chrono::microseconds client_pause;  // after each read: a slow reader
  std::chrono::microseconds target_pause;
  bool no_descriptors_left;  // none left for pipes: the session goes on through its buffers
};

class ServerTcpBulk : public testing::TestWithParam<BulkCase> {};

// A connection to `server` whose hello towards `target` was answered: ready to relay. -1 when
// any step failed.
int Greeted(const testing_support::ServerThread& server, const sockaddr_storage& target) {
  const Bytes wire = Hello(Builtin(), target);
  const int fd = ConnectTo(server.address4());
  char reply[DOZE_HELLO_REPLY_SIZE];
  if (fd >= 0 && testing_support::SendAll(fd, wire.data(), wire.size()) &&
      testing_support::RecvExactly(fd, reply, sizeof(reply))) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Sends `sent` bytes of Stream(seed) on a thread while it reads `expected` bytes, then ends;
// the hash of what it read, or 0. Its small receive buffer keeps what waits for it in the
// server's pipes rather than in the kernel's socket buffers.
uint64_t Exchange(int fd, uint64_t seed, size_t sent, size_t expected,
                  std::chrono::microseconds pause) {
  const int small = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::thread sender([&] { testing_support::SendStream(fd, seed, sent); });
  const uint64_t got = testing_support::RecvStream(fd, expected, pause);
  sender.join();
  return got;
}

// Relays one bulk exchange through a fresh server; its log, and the hash of what the target got.
std::string RelayBulk(const BulkCase& c, bool starve, uint64_t* target_hash) {
  std::atomic<uint64_t> target_got{0};
  // The target starts only with the client, so that nothing is relayed before descriptors are
  // made short.
  std::promise<void> start;
  std::shared_future<void> started = start.get_future().share();
  testing_support::TcpPeer target([&](int fd) {
    started.wait();
    target_got = Exchange(fd, 2, c.down, c.up, c.target_pause);
    close(fd);
  });
  std::string log;
  {
    testing_support::ServerThread server;
    testing_support::StderrCapture capture;
    const int fd = Greeted(server, target.address());
    EXPECT_GE(fd, 0);
    {
      std::optional<testing_support::NoDescriptorsLeft> starved;
      if (starve) {
        while (target.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        starved.emplace();
      }
      start.set_value();
      EXPECT_EQ(Exchange(fd, 1, c.up, c.down, c.client_pause),
                testing_support::StreamHash(2, c.down));
      bool eof = false;
      EXPECT_EQ(testing_support::RecvToEnd(fd, &eof), "");
      EXPECT_TRUE(eof);
    }
    close(fd);
    EXPECT_TRUE(capture.WaitFor("relay tcp ", 10000));
    log = capture.Take();
  }
  *target_hash = target_got.load();
  return log;
}

TEST_P(ServerTcpBulk, EveryByteArrivesInOrder) {
  const BulkCase& c = GetParam();
  uint64_t target_got = 0;
  // The sanitizers take a pipe for a moment to check a type they meet for the first time: with
  // no descriptor left that check would fail, so a first exchange with room introduces them.
  if (c.no_descriptors_left) RelayBulk(c, false, &target_got);
  const std::string log = RelayBulk(c, c.no_descriptors_left, &target_got);
  EXPECT_EQ(target_got, testing_support::StreamHash(1, c.up));
  const std::string counts = " up=" + std::to_string(c.up) + " down=" + std::to_string(c.down);
  EXPECT_NE(log.find(counts + " ms="), std::string::npos) << log;
  EXPECT_EQ(
      log.find("goes on through buffers: (EMFILE) too many open files\n") != std::string::npos,
      c.no_descriptors_left)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.no_descriptors_left ? 2 : 1) << log;
}

constexpr size_t kMiB = 1u << 20;
constexpr std::chrono::microseconds kNoPause{0};
constexpr std::chrono::microseconds kSlowReader{300};

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerTcpBulk,
    testing::Values(BulkCase{"Upload", 3 * kMiB, 0, kNoPause, kNoPause, false},
                    BulkCase{"Download", 0, 3 * kMiB, kNoPause, kNoPause, false},
                    BulkCase{"BothWays", 4 * kMiB, 4 * kMiB, kNoPause, kNoPause, false},
                    BulkCase{"SlowTarget", 3 * kMiB, 100, kNoPause, kSlowReader, false},
                    BulkCase{"SlowClient", 100, 12 * kMiB, kSlowReader, kNoPause, false},
                    BulkCase{"NoPipeToBeHad", 4 * kMiB, 4 * kMiB, kNoPause, kNoPause, true}),
    testing_support::CaseName());

// A target that resets in the middle of a bulk transfer ends the session; the client sees its
// connection end and the server serves the next one.
TEST(ServerTcp, ATargetResetInABulkTransferEndsOnlyItsSession) {
  testing_support::TcpPeer target([](int fd) {
    std::vector<char> half(2 * kMiB);
    testing_support::RecvExactly(fd, half.data(), half.size());
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
  });
  testing_support::ServerThread server;
  for (int round = 0; round < 2; round++) {
    const int fd = Greeted(server, target.address());
    ASSERT_GE(fd, 0);
    std::thread sender([fd] { testing_support::SendStream(fd, 1, 64 * kMiB); });
    testing_support::RecvToEnd(fd);
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
  }
  EXPECT_EQ(target.accepted(), 2);
}

// A client ends its request with a shutdown of its sending side and reads the answer, or, as
// clients did before ends were passed on, closes both ways at once. The target sees the whole
// request and its end either way; a half-closed client gets the whole answer, through pipes past
// 512 KiB; the session ends by itself, with nothing logged but its relay line.
struct ClientEndCase {
  const char* name;
  size_t answer;
  bool closes_at_once;
};

class ServerTcpClientEnd : public testing::TestWithParam<ClientEndCase> {};

TEST_P(ServerTcpClientEnd, TheTargetSeesTheEndAndTheAnswerComesBack) {
  constexpr size_t kRequest = 1000;
  const ClientEndCase& c = GetParam();
  std::promise<uint64_t> target_got;
  testing_support::TcpPeer target([&](int fd) {
    const uint64_t got = testing_support::RecvStream(fd, kRequest);
    target_got.set_value(testing_support::EndOfStream(fd) == 0 ? got : 0);
    testing_support::SendStream(fd, 2, c.answer);
    shutdown(fd, SHUT_WR);
    testing_support::EndOfStream(fd);
    close(fd);
  });
  std::string log;
  {
    testing_support::ServerThread server;
    testing_support::StderrCapture capture;
    const int fd = Greeted(server, target.address());
    ASSERT_GE(fd, 0);
    testing_support::SendStream(fd, 1, kRequest);
    if (c.closes_at_once) {
      close(fd);
    } else {
      shutdown(fd, SHUT_WR);
      EXPECT_EQ(testing_support::RecvStream(fd, c.answer),
                testing_support::StreamHash(2, c.answer));
      EXPECT_EQ(testing_support::EndOfStream(fd), 0);
      close(fd);
    }
    auto got = target_got.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(got.get(), testing_support::StreamHash(1, kRequest));
    EXPECT_TRUE(capture.WaitFor("relay tcp ", 10000));
    log = capture.Take();
  }
  if (!c.closes_at_once) {
    const std::string counts =
        " up=" + std::to_string(kRequest) + " down=" + std::to_string(c.answer);
    EXPECT_NE(log.find(counts + " ms="), std::string::npos) << log;
  }
  EXPECT_EQ(log.rfind("relay tcp ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerTcpClientEnd,
                         testing::Values(ClientEndCase{"HalfClosed", 1000, false},
                                         ClientEndCase{"HalfClosedThroughPipes", 2 * kMiB, false},
                                         ClientEndCase{"ClosedAtOnce", 1000, true},
                                         ClientEndCase{"ClosedAtOnceBeforeABulkAnswer", 2 * kMiB,
                                                       true}),
                         testing_support::CaseName());

// Connections that never greet, far more than may wait at once: the oldest make room, and a
// client that greets at once is served all the same.
TEST(ServerTcp, AFloodOfIdleConnectionsDoesNotKeepAClientOut) {
  constexpr int kIdle = 200;
  constexpr int kMayWait = 16;
  testing_support::TcpPeer target(testing_support::Echo);
  testing_support::ServerThread server(SERVER_HELLO_TIMEOUT_MS, nullptr,
                                       {.hello_sessions_max = kMayWait});
  testing_support::StderrCapture capture;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; i++) idle.push_back(ConnectTo(server.address4()));

  Bytes wire = Hello(Builtin(), target.address());
  wire.push_back('x');
  const int fd = ConnectTo(server.address4());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
  std::string got(DOZE_HELLO_REPLY_SIZE + 1, '\0');
  ASSERT_TRUE(testing_support::RecvExactly(fd, got.data(), got.size()));
  EXPECT_EQ(got, std::string(DOZE_HELLO_REPLY) + "x");
  close(fd);

  // All but the newest few idle ones were closed long before their time limit.
  int closed = 0;
  for (int idle_fd : idle) {
    pollfd pfd{idle_fd, POLLIN, 0};
    closed += poll(&pfd, 1, 0) == 1;
    close(idle_fd);
  }
  EXPECT_GE(closed, kIdle - kMayWait);
  const std::string log = capture.Take();
  EXPECT_NE(log.find("connections wait for their hello, closing the oldest"), std::string::npos)
      << log;
}

// A connection from `source` (a loopback address) to `to`; -1 on failure.
int ConnectFrom(const char* source, const sockaddr_storage& to) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_storage from = testing_support::SocketAddress(source, 0);
  if (fd < 0) return -1;
  if (bind(fd, Sa(from), sizeof(sockaddr_in)) != 0 ||
      connect(fd, Sa(to), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Floods by clients that hold the credential, far beyond a small server's caps. During each, a
// real client from another address greets and is relayed, and whatever the flood gets back is
// no byte of a reply it should not have.
enum class Flood {
  kSilent,              // connections that never greet
  kTargetNeverAnswers,  // greetings to a target that never accepts
  kHeldOpen,            // greetings to a target that accepts, then silence
  kReplayed,            // one captured greeting, sent again and again
};

struct FloodCase {
  const char* name;
  Flood flood;
  int connections;
  int sources;  // the flood comes from 127.0.0.2 onwards, this many addresses
};

class ServerTcpFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(ServerTcpFlood, ARealClientIsServedAllTheSame) {
  const FloodCase& c = GetParam();
  testing_support::TcpPeer echo(testing_support::Echo);
  sockaddr_storage never_address{};
  const int never = testing_support::ListenOn(Loopback4(), 0, &never_address);
  ASSERT_GE(never, 0);
  testing_support::ServerThread server(
      SERVER_HELLO_TIMEOUT_MS, nullptr,
      {.hello_sessions_max = 16, .sessions_max = 64, .sessions_per_client_max = 24});
  testing_support::StderrCapture capture;
  const Bytes captured = Hello(Builtin(), echo.address());
  std::vector<int> flood;
  int replies = 0;
  for (int i = 0; i < c.connections; i++) {
    const std::string source = "127.0.0." + std::to_string(2 + i % c.sources);
    const int fd = ConnectFrom(source.c_str(), server.address4());
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
    Bytes wire;
    if (c.flood == Flood::kTargetNeverAnswers) wire = Hello(Builtin(), never_address);
    if (c.flood == Flood::kHeldOpen) wire = Hello(Builtin(), echo.address());
    if (c.flood == Flood::kReplayed) wire = captured;
    ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
    // The first of the replayed ones is the captured original, which is served.
    if (c.flood == Flood::kReplayed && i == 0) {
      char reply[DOZE_HELLO_REPLY_SIZE];
      ASSERT_TRUE(testing_support::RecvExactly(fd, reply, sizeof(reply)));
      replies++;
    }
  }

  const int fd = Greeted(server, echo.address());
  ASSERT_GE(fd, 0) << "the real client got no reply";
  char byte = 'x';
  ASSERT_TRUE(testing_support::SendAll(fd, &byte, 1));
  ASSERT_TRUE(testing_support::RecvExactly(fd, &byte, 1));
  EXPECT_EQ(byte, 'x');
  close(fd);

  // What each flood connection got by now, and whether the server ended it.
  int closed = 0;
  for (int flood_fd : flood) {
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = recv(flood_fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
    closed += n == 0 || errno != EAGAIN;
    replies += !got.empty();
    close(flood_fd);
  }
  close(never);
  // A flood that never greets is owed no byte; of a replayed greeting only the original is
  // answered.
  if (c.flood == Flood::kSilent || c.flood == Flood::kReplayed) {
    EXPECT_EQ(replies, c.flood == Flood::kReplayed ? 1 : 0);
  }
  EXPECT_GE(closed, c.flood == Flood::kReplayed ? 0 : c.connections - 64);
  const std::string log = capture.Take();
  if (c.flood == Flood::kReplayed) {
    EXPECT_NE(log.find("hello replayed, refused"), std::string::npos) << log;
    EXPECT_EQ(echo.accepted(), 2);  // the original and the real client
  }
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ServerTcpFlood,
    testing::Values(
        FloodCase{"SilentFromOneAddress", Flood::kSilent, 300, 1},
        FloodCase{"SilentFromManyAddresses", Flood::kSilent, 300, 10},
        FloodCase{"TargetNeverAnswersFromOneAddress", Flood::kTargetNeverAnswers, 300, 1},
        FloodCase{"TargetNeverAnswersFromManyAddresses", Flood::kTargetNeverAnswers, 1000, 10},
        FloodCase{"HeldOpenFromOneAddress", Flood::kHeldOpen, 300, 1},
        FloodCase{"HeldOpenFromManyAddresses", Flood::kHeldOpen, 1000, 10},
        FloodCase{"ReplayedGreeting", Flood::kReplayed, 2000, 10}),
    testing_support::CaseName());

TEST(ServerTcp, AnAddressInUseFailsAloneAndTheServerStillClosesCleanly) {
  server_config_t config;
  server_config_init(&config);
  server_t server;
  ASSERT_EQ(server_init(&server, &config), 0);
  sockaddr_storage bound{};
  testing_support::StderrCapture capture;
  ASSERT_EQ(server_listen(&server, Sa(Loopback4()), &bound), 0);
  EXPECT_EQ(server_listen(&server, Sa(bound), nullptr), UV_EADDRINUSE);
  server_close(&server);
  EXPECT_EQ(server_run(&server), 0);
  const std::string log = capture.Take();
  EXPECT_NE(log.find("Cannot listen on 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
