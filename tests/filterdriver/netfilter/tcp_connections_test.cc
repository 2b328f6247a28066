// The table of presented TCP connections: a SYN sent again before the answer belongs to its
// connection, a SYN on the same two ends with another initial sequence number opens a new one.
#include "filterdriver/netfilter/tcp_connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using filterdriver::netfilter::Packet;
using filterdriver::netfilter::TcpConnections;
using Seen = TcpConnections::Seen;

constexpr uint32_t kRedirect = 3;

Packet Syn(uint32_t sequence, uint16_t source_port = 40000) {
  Packet p{};
  p.protocol = IPPROTO_TCP;
  p.syn = true;
  p.sequence = sequence;
  auto* source = reinterpret_cast<sockaddr_in*>(&p.source);
  auto* destination = reinterpret_cast<sockaddr_in*>(&p.destination);
  source->sin_family = destination->sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.2", &source->sin_addr);
  inet_pton(AF_INET, "198.51.100.10", &destination->sin_addr);
  source->sin_port = htons(source_port);
  destination->sin_port = htons(80);
  return p;
}

struct SeenCase {
  const char* name;
  bool decide_first;         // the first connection was answered before the second SYN
  uint32_t second_sequence;  // the first SYN's is 1000
  Seen expected;
};

class TcpConnectionsSeenTest : public testing::TestWithParam<SeenCase> {};

TEST_P(TcpConnectionsSeenTest, ASecondSynIsTakenForWhatItIs) {
  const SeenCase& c = GetParam();
  TcpConnections connections;
  uint32_t decision = 0;
  ASSERT_EQ(connections.Retransmitted(Syn(1000), 1, &decision), Seen::kNew);
  ASSERT_FALSE(connections.File(7, Syn(1000), 1).has_value());
  if (c.decide_first) {
    EXPECT_EQ(connections.Decide(7, kRedirect), std::vector<uint32_t>{1});
  }
  EXPECT_EQ(connections.Retransmitted(Syn(c.second_sequence), 2, &decision), c.expected);
  if (c.expected == Seen::kDecided) {
    EXPECT_EQ(decision, kRedirect);
  }
  if (c.expected == Seen::kHeld) {
    EXPECT_EQ(connections.Decide(7, kRedirect), (std::vector<uint32_t>{1, 2}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Syns, TcpConnectionsSeenTest,
    testing::Values(SeenCase{"RetransmittedWhileWaiting", false, 1000, Seen::kHeld},
                    SeenCase{"RetransmittedAfterTheAnswer", true, 1000, Seen::kDecided},
                    SeenCase{"PortReusedWhileWaiting", false, 5000, Seen::kNew},
                    SeenCase{"PortReusedAfterTheAnswer", true, 5000, Seen::kNew}),
    [](const testing::TestParamInfo<SeenCase>& row) { return std::string(row.param.name); });

// The old connection of reused ends is forgotten after the new one was filed: the new one keeps
// its place.
TEST(TcpConnectionsTest, ForgettingTheOldConnectionOfReusedEndsKeepsTheNewOne) {
  TcpConnections connections;
  uint32_t decision = 0;
  ASSERT_FALSE(connections.File(7, Syn(1000), 1).has_value());
  (void)connections.Decide(7, kRedirect);
  ASSERT_EQ(connections.Retransmitted(Syn(5000), 2, &decision), Seen::kNew);
  ASSERT_FALSE(connections.File(8, Syn(5000), 2).has_value());
  connections.Forget(7);
  EXPECT_EQ(connections.Retransmitted(Syn(5000), 3, &decision), Seen::kHeld);
  EXPECT_EQ(connections.Decide(8, kRedirect), (std::vector<uint32_t>{2, 3}));
}

}  // namespace
