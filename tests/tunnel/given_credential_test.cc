// The tunnel client and the pinger greet location servers with the credential their host gives
// them instead of the built-in one; the server here is an IPv6 test socket.
#include "doze/client.h"
#include "doze/credential_file.h"
#include "doze/errors.h"
#include "doze/hello.h"
#include "doze/pinger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"
#include "tests/tunnel/tunnel_wire.h"

namespace {

using testing_support::Datagram;
using testing_support::UdpSocket;

// A credential that shares nothing with the built-in one but its header.
std::vector<uint8_t> FreshCredential() {
  std::vector<uint8_t> blob(DOZE_CREDENTIAL_SIZE);
  doze_credential_generate(blob.data());
  return blob;
}

// The greeting carries the blob's plain fields and opens with its key only.
void ExpectGreetingUnder(const std::vector<uint8_t>& blob, const Datagram& hello, int type) {
  ASSERT_GE(hello.bytes.size(), static_cast<size_t>(DOZE_HELLO_SIZE));
  EXPECT_EQ(hello.bytes[0], type);
  // Header, number, tag and ticket travel in clear, in the blob's order.
  EXPECT_EQ(std::vector<uint8_t>(hello.bytes.begin() + 1, hello.bytes.begin() + 153),
            std::vector<uint8_t>(blob.begin(), blob.begin() + 152));
  EXPECT_TRUE(OpenHello(hello.bytes, blob.data()));
  EXPECT_FALSE(OpenHello(hello.bytes)) << "sealed with the built-in key";
}

TEST(GivenCredential, TheClientsChannelsGreetWithIt) {
  testing_support::TunnelHost host;
  const std::vector<uint8_t> blob = FreshCredential();
  ASSERT_EQ(doze_client_run_with_credential(&host.client_, blob.data(), blob.size()), 0);
  UdpSocket server("::1");
  const sockaddr_storage target = testing_support::SocketAddress("::1", 5353);
  ASSERT_EQ(
      host.SendUdp(1, server.address(), reinterpret_cast<const sockaddr*>(&target), Bytes("first")),
      0);
  const std::optional<Datagram> hello = server.Receive(2000);
  ASSERT_TRUE(hello);
  ExpectGreetingUnder(blob, *hello, DOZE_HELLO_CONNECT);
  host.Close();
}

void IgnoreResult(uint64_t, const sockaddr*, int32_t, void*) {}

TEST(GivenCredential, ThePingerGreetsWithIt) {
  doze_pinger_t pinger;
  ASSERT_EQ(doze_pinger_init(&pinger), 0);
  const std::vector<uint8_t> blob = FreshCredential();
  EXPECT_EQ(doze_pinger_run_with_credential(&pinger, blob.data(), DOZE_CREDENTIAL_SIZE - 1),
            DOZE_EACCES);
  ASSERT_EQ(doze_pinger_run_with_credential(&pinger, blob.data(), blob.size()), 0);
  UdpSocket server("::1");
  ASSERT_EQ(doze_pinger_ping(&pinger, 1, server.address(), IgnoreResult, nullptr), 0);
  const std::optional<Datagram> hello = server.Receive(2000);
  ASSERT_TRUE(hello);
  ExpectGreetingUnder(blob, *hello, DOZE_HELLO_PING);
  doze_pinger_close(&pinger);
}

}  // namespace
