// The location server's TCP side with hellos built by the test: what it accepts, and that
// whatever it refuses gets not a single byte back.
extern "C" {
#include "tcp_session.h"
#include "common/crypto.h"
#include "common/hello.h"
#include "common/target.h"
#include "server.h"
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"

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
    EXPECT_EQ(testing_support::RecvToEnd(fd), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
        RefusedCase{"TargetRefuses", HelloToNowhere, "cannot reach its target"}),
    testing_support::CaseName());

TEST(ServerTcp, RepliesThenRelaysBytesThatCameWithTheHello) {
  testing_support::TcpPeer target(testing_support::Echo);
  testing_support::ServerThread server;
  Bytes wire = Hello(Builtin(), target.address());
  const std::string payload = "sent in the same write as the hello";
  wire.insert(wire.end(), payload.begin(), payload.end());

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
  EXPECT_EQ(target.accepted(), 1);
}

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
