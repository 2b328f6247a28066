// A tunnel client whose channels talk to a test socket that plays the location server.
#ifndef TESTS_TUNNEL_CLIENT_UDP_FIXTURE_H_
#define TESTS_TUNNEL_CLIENT_UDP_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"
#include "tests/tunnel/tunnel_wire.h"

inline constexpr uint64_t kToken = 0x1122334455667788;
inline constexpr int kQuiet = 200;  // ms to wait for a datagram that must not come

struct Family {
  const char* name;
  const char* loopback;
};

// A client and a socket that plays its location server; the target is never reached.
class ClientUdpTest : public testing::TestWithParam<Family> {
 protected:
  void SetUp() override { ASSERT_EQ(client_.Run(), 0); }
  const char* Loopback() const { return GetParam().loopback; }

  int Send(const std::string& payload) {
    return client_.SendUdp(kToken, server_.address(), Target(), Bytes(payload));
  }
  const sockaddr* Target() const { return reinterpret_cast<const sockaddr*>(&target_); }

  // Receives the hello of a new channel: its size and type, and the keys it carries.
  Greeting ExpectHello(size_t size, int type) {
    std::optional<testing_support::Datagram> hello = server_.Receive(2000);
    EXPECT_TRUE(hello);
    if (!hello) return {};
    client_address_ = hello->from;
    EXPECT_EQ(hello->bytes.size(), size);
    std::optional<Greeting> greeting = OpenHello(hello->bytes);
    EXPECT_TRUE(greeting);
    if (!greeting) return {};
    EXPECT_EQ(greeting->type, type);
    EXPECT_EQ(greeting->keys.flag, 1);
    return *greeting;
  }

  // Receives one sealed datagram and checks its one-byte counter and plaintext.
  void ExpectSealed(const Greeting& greeting, uint8_t counter, const std::string& plain) {
    std::optional<testing_support::Datagram> packet = server_.Receive(2000);
    ASSERT_TRUE(packet);
    ASSERT_GE(packet->bytes.size(), 2u);
    EXPECT_EQ(packet->bytes[0], 0x1A);
    EXPECT_EQ(packet->bytes[1], counter);
    EXPECT_EQ(Open(greeting.keys.key_up, packet->bytes), Bytes(plain));
  }

  void Answer(const std::vector<uint8_t>& bytes) {
    server_.SendTo(reinterpret_cast<const sockaddr*>(&client_address_), bytes);
  }

  // A datagram channel past its handshake, with the server's sealing context.
  Greeting OpenChannel() {
    EXPECT_EQ(Send("first"), 0);
    Greeting greeting = ExpectHello(DOZE_HELLO_TARGET_SIZE, DOZE_HELLO_CONNECT);
    Answer({0});
    ExpectSealed(greeting, 1, "first");
    doze_crypto_init(&down_, greeting.keys.key_down);
    return greeting;
  }

  testing_support::UdpSocket server_{Loopback()};
  sockaddr_storage target_ = testing_support::SocketAddress(Loopback(), 5353);
  sockaddr_storage client_address_{};
  doze_crypto_t down_{};
  testing_support::TunnelHost client_;
};

#endif  // TESTS_TUNNEL_CLIENT_UDP_FIXTURE_H_
