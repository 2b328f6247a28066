// A channel at its inactivity time-out: waits on the 15 s timer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "doze/client.h"

#include "tests/support/case_name.h"
#include "tests/tunnel/client_udp_fixture.h"

namespace {

// Only the IPv4 loopback is instantiated here, so each of the two waiting tests runs once.
INSTANTIATE_TEST_SUITE_P(Families, ClientUdpTest, testing::Values(Family{"ipv4", "127.0.0.1"}),
                         testing_support::CaseName());

TEST_P(ClientUdpTest, IdleChannelIsReplacedWithNewKeysOnTheNextDatagram) {
  Greeting first = OpenChannel();
  // Sleeping half a second past the idle time-out lets the channel's inactivity timer fire before
  // anything else is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS + 500));

  ASSERT_EQ(Send("later"), 0);
  // A fresh hello shows the idle channel was closed, and both of its keys must differ from the
  // first channel's.
  Greeting second = ExpectHello(DOZE_HELLO_TARGET_SIZE, DOZE_HELLO_CONNECT);
  EXPECT_NE(0, memcmp(first.keys.key_up, second.keys.key_up, sizeof(first.keys.key_up)));
  EXPECT_NE(0, memcmp(first.keys.key_down, second.keys.key_down, sizeof(first.keys.key_down)));
  Answer({0});
  // The replacement channel counts from 1 again.
  ExpectSealed(second, 1, "later");
  EXPECT_TRUE(client_.Events().empty());
}

// Sending alone keeps a channel open, whichever thread seals the datagrams.
TEST_P(ClientUdpTest, AChannelThatOnlySendsStaysOpenPastTheIdleTimeOut) {
  Greeting greeting = OpenChannel();
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS + 1500);
  // The counter starts at 2 because OpenChannel already sent "first" as 1; with the 15 s time-out
  // the loop runs about 16 one-second rounds, far below the one-byte counter's wrap at 256.
  for (uint8_t counter = 2; std::chrono::steady_clock::now() < end; ++counter) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(Send("still here"), 0);
    ExpectSealed(greeting, counter, "still here");
  }
}

}  // namespace
