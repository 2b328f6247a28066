/*
 * Checks RuleTable matching: rules are tried in order, a head rule goes before earlier ones, and
 * the first rule whose protocol, family and masked remote address fit gives its flags. No match
 * gives 0. Each case adds its RuleSpec rows in list order and matches one remote address on port
 * 443. A second test fills the table to kMaxRules, checks that one more rule is refused, and
 * checks that Clear empties it.
 */
#include "filterdriver/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/udp_socket.h"

namespace filterdriver {
namespace {

struct RuleSpec {
  int protocol;
  uint16_t family;  // wire family, 0 any
  const char* address;
  const char* mask;
  uint32_t flags;
  bool at_head;
};

nfapi::FilterRule MakeRule(const RuleSpec& row) {
  nfapi::FilterRule rule{};
  rule.protocol = row.protocol;
  rule.direction = 2;
  rule.ipFamily = row.family;
  // Every family but kWireFamilyIpv6, including 0, parses address and mask as IPv4; a null address
  // or mask stays zeroed.
  const int af = row.family == nfapi::kWireFamilyIpv6 ? AF_INET6 : AF_INET;
  if (row.address) inet_pton(af, row.address, rule.remoteIpAddress);
  if (row.mask) inet_pton(af, row.mask, rule.remoteIpAddressMask);
  rule.filteringFlag = row.flags;
  return rule;
}

struct MatchCase {
  std::string name;
  std::vector<RuleSpec> rules;
  int protocol;
  std::string remote;
  uint32_t expected;
};

class RuleMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(RuleMatchTest, FirstMatchingRuleDecides) {
  const MatchCase& c = GetParam();
  RuleTable table;
  for (const RuleSpec& row : c.rules) ASSERT_TRUE(table.Add(MakeRule(row), row.at_head));
  const sockaddr_storage remote = testing_support::SocketAddress(c.remote, 443);
  EXPECT_EQ(table.Match(c.protocol, reinterpret_cast<const sockaddr*>(&remote)), c.expected);
}

// A matching rule whose flags are 0 still decides, so the rules after it are never reached.
constexpr RuleSpec kLoopback4{0, 2, "127.0.0.0", "255.0.0.0", 0, false};
constexpr RuleSpec kDatagrams{17, 0, nullptr, nullptr, 0x2, false};
constexpr RuleSpec kConnections{6, 0, nullptr, nullptr, 0x10, false};

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleMatchTest,
    testing::Values(
        MatchCase{"NoRulePassesUnseen", {}, 6, "198.51.100.1", 0},
        MatchCase{
            "LoopbackBeforeConnections", {kLoopback4, kDatagrams, kConnections}, 6, "127.0.0.1", 0},
        MatchCase{"ConnectionsAfterLoopback",
                  {kLoopback4, kDatagrams, kConnections},
                  6,
                  "198.51.100.1",
                  0x10},
        MatchCase{
            "DatagramsByProtocol", {kLoopback4, kDatagrams, kConnections}, 17, "198.51.100.1", 0x2},
        MatchCase{"Ipv4RuleSkipsIpv6", {kLoopback4, kConnections}, 6, "::1", 0x10},
        MatchCase{"HeadRuleComesFirst",
                  {kConnections, {0, 2, "127.0.0.0", "255.0.0.0", 0, true}},
                  6,
                  "127.0.0.5",
                  0},
        MatchCase{"TailRuleComesLast",
                  {kConnections, {0, 2, "127.0.0.0", "255.0.0.0", 0, false}},
                  6,
                  "127.0.0.5",
                  0x10},
        MatchCase{"MaskBoundaryInside",
                  {{6, 2, "10.1.2.0", "255.255.255.128", 0x10, false}},
                  6,
                  "10.1.2.127",
                  0x10},
        MatchCase{"MaskBoundaryOutside",
                  {{6, 2, "10.1.2.0", "255.255.255.128", 0x10, false}},
                  6,
                  "10.1.2.128",
                  0},
        MatchCase{"Ipv6Prefix",
                  {{17, 23, "2001:db8::", "ffff:ffff::", 0x2, false}},
                  17,
                  "2001:db8:5::1",
                  0x2},
        MatchCase{"Ipv6PrefixOutside",
                  {{17, 23, "2001:db8::", "ffff:ffff::", 0x2, false}},
                  17,
                  "2001:db9::1",
                  0}),
    testing_support::CaseName());

TEST(RuleTableTest, ClearForgetsEveryRuleAndTheTableIsBounded) {
  RuleTable table;
  for (size_t i = 0; i < RuleTable::kMaxRules; ++i)
    ASSERT_TRUE(table.Add(MakeRule(kConnections), false));
  // A full table refuses a rule even at its head.
  EXPECT_FALSE(table.Add(MakeRule(kConnections), true));
  table.Clear();
  const sockaddr_storage remote = testing_support::SocketAddress("198.51.100.1", 80);
  // After Clear, nothing matches and the result is 0; a new rule can then be added.
  EXPECT_EQ(table.Match(6, reinterpret_cast<const sockaddr*>(&remote)), 0u);
  EXPECT_TRUE(table.Add(MakeRule(kConnections), false));
}

}  // namespace
}  // namespace filterdriver
