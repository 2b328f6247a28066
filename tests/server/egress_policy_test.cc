// The egress policy: which targets a client may have the server reach, closed by default.
#include <gtest/gtest.h>
#include <uv.h>

#include <string>
#include <vector>

#include "server/egress_policy.h"
#include "tests/support/case_name.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::SocketAddress;

// The server's own listen address in every row: public, so no built-in range closes it.
constexpr const char* kOwnAddress = "203.0.113.7";

// cidr is passed verbatim to server_egress_policy_add_rule; allow true opens the range, false
// closes it.
struct Rule {
  const char* cidr;
  bool allow;
};

struct TargetCase {
  const char* name;
  const char* target;
  // Added in order after the own address; an empty list leaves only the built-in ranges and the
  // own address to decide.
  std::vector<Rule> rules;  // the operator's
  bool permitted;
};

class EgressPolicy : public testing::TestWithParam<TargetCase> {};

// Each row gets a fresh policy with the own address added before the operator's rules, and then
// one verdict for its target.
TEST_P(EgressPolicy, JudgesTheTarget) {
  const TargetCase& c = GetParam();
  server_egress_policy_t policy;
  server_egress_policy_init(&policy);
  // The own address carries port 1080 and the target port 443, so a match of the own address rests
  // on the address alone.
  const sockaddr_storage own = SocketAddress(kOwnAddress, 1080);
  ASSERT_EQ(server_egress_policy_add_own(&policy, reinterpret_cast<const sockaddr*>(&own)), 0);
  for (const Rule& rule : c.rules) {
    ASSERT_EQ(server_egress_policy_add_rule(&policy, rule.cidr, rule.allow), 0) << rule.cidr;
  }
  const sockaddr_storage target = SocketAddress(c.target, 443);
  EXPECT_EQ(server_egress_policy_permits(&policy, reinterpret_cast<const sockaddr*>(&target)),
            c.permitted);
}

// Shared by the rows that have no operator rules.
const std::vector<Rule> kNone;

INSTANTIATE_TEST_SUITE_P(
    Targets, EgressPolicy,
    testing::Values(
        // Closed by default, IPv4.
        TargetCase{"Loopback4", "127.0.0.1", kNone, false},
        TargetCase{"LoopbackRangeEnd", "127.255.255.255", kNone, false},
        TargetCase{"ThisNetwork", "0.0.0.0", kNone, false},
        TargetCase{"Private10", "10.20.30.40", kNone, false},
        TargetCase{"Private172First", "172.16.0.0", kNone, false},
        TargetCase{"Private172Last", "172.31.255.255", kNone, false},
        TargetCase{"JustBelow172Private", "172.15.255.255", kNone, true},
        TargetCase{"JustAbove172Private", "172.32.0.0", kNone, true},
        TargetCase{"Private192", "192.168.1.1", kNone, false},
        TargetCase{"SharedAddressSpace", "100.64.0.1", kNone, false},
        TargetCase{"JustAboveSharedSpace", "100.128.0.0", kNone, true},
        TargetCase{"CloudMetadata", "169.254.169.254", kNone, false},
        TargetCase{"Multicast", "239.255.255.250", kNone, false},
        TargetCase{"Reserved", "240.0.0.1", kNone, false},
        TargetCase{"Broadcast", "255.255.255.255", kNone, false},
        TargetCase{"OwnListenAddress", kOwnAddress, kNone, false},
        TargetCase{"OwnNeighbour", "203.0.113.8", kNone, true},
        TargetCase{"Public4", "198.51.100.10", kNone, true},
        // Closed by default, IPv6.
        TargetCase{"Unspecified6", "::", kNone, false},
        TargetCase{"Loopback6", "::1", kNone, false},
        TargetCase{"LinkLocal6", "fe80::1", kNone, false},
        TargetCase{"LinkLocal6RangeEnd", "febf:ffff::1", kNone, false},
        TargetCase{"SiteLocal6", "fec0::1", kNone, false},
        TargetCase{"SiteLocal6RangeEnd", "feff:ffff::1", kNone, false},
        TargetCase{"JustBelowUniqueLocal", "fbff:ffff::1", kNone, true},
        TargetCase{"UniqueLocal", "fd12:3456::1", kNone, false},
        TargetCase{"UniqueLocalLow", "fc00::1", kNone, false},
        TargetCase{"Multicast6", "ff02::1", kNone, false},
        TargetCase{"Public6", "2001:db8:1::10", kNone, true},
        // Mapped and NAT64 forms reach the IPv4 address they carry.
        TargetCase{"MappedLoopback", "::ffff:127.0.0.1", kNone, false},
        TargetCase{"MappedMetadata", "::ffff:169.254.169.254", kNone, false},
        TargetCase{"MappedOwnAddress", "::ffff:203.0.113.7", kNone, false},
        TargetCase{"MappedPublic", "::ffff:198.51.100.10", kNone, true},
        TargetCase{"Nat64Loopback", "64:ff9b::127.0.0.1", kNone, false},
        TargetCase{"Nat64Private", "64:ff9b::10.0.0.1", kNone, false},
        TargetCase{"Nat64OwnAddress", "64:ff9b::203.0.113.7", kNone, false},
        TargetCase{"Nat64Public", "64:ff9b::198.51.100.10", kNone, true},
        TargetCase{
            "Nat64DeniedByItsOwnForm", "64:ff9b::198.51.100.10", {{"64:ff9b::/96", false}}, false},
        TargetCase{"MappedOpenedByTheIpv4Rule", "::ffff:127.0.0.1", {{"127.0.0.0/8", true}}, true},
        // Other IPv6 forms that lead to an IPv4 address: closed outright, or judged as it too.
        TargetCase{"Ipv4CompatibleLoopback", "::127.0.0.1", kNone, false},
        TargetCase{"Ipv4CompatiblePublic", "::198.51.100.10", kNone, false},
        TargetCase{
            "Ipv4CompatibleOpenedStillJudgesItsIpv4", "::127.0.0.1", {{"::/96", true}}, false},
        TargetCase{"Loopback6OpenedIsNoIpv4CompatibleAddress", "::1", {{"::1", true}}, true},
        TargetCase{"LocalUseNat64", "64:ff9b:1::c633:640a", kNone, false},
        TargetCase{"TranslatedLoopback", "::ffff:0:127.0.0.1", kNone, false},
        TargetCase{"TranslatedPublic", "::ffff:0:198.51.100.10", kNone, true},
        TargetCase{"SixToFourLoopback", "2002:7f00:1::1", kNone, false},
        TargetCase{"SixToFourPrivate", "2002:a00:1:2::1", kNone, false},
        TargetCase{"SixToFourMetadata", "2002:a9fe:a9fe::1", kNone, false},
        TargetCase{"SixToFourOwnAddress", "2002:cb00:7107::1", kNone, false},
        TargetCase{"SixToFourPublic", "2002:c633:640a::1", kNone, true},
        TargetCase{
            "SixToFourDeniedByItsOwnForm", "2002:c633:640a::1", {{"2002::/16", false}}, false},
        // Teredo: server 198.51.100.10 (bytes 4 to 7), client the last four bytes inverted.
        TargetCase{"TeredoPublic", "2001:0:c633:640a:0:0:39cc:9bf5", kNone, true},
        TargetCase{"TeredoClientLoopback", "2001:0:c633:640a:0:0:80ff:fffe", kNone, false},
        TargetCase{"TeredoServerPrivate", "2001:0:a00:1:0:0:39cc:9bf5", kNone, false},
        // The operator's rules: the most specific decides.
        TargetCase{"AllowOpensLoopback", "127.0.0.1", {{"127.0.0.0/8", true}}, true},
        TargetCase{"AllowedRangeLeavesTheRestClosed", "10.1.2.4", {{"10.1.2.3/32", true}}, false},
        TargetCase{"AllowOneHost", "10.1.2.3", {{"10.1.2.3", true}}, true},
        TargetCase{
            "DenyInsideAllow", "10.9.0.1", {{"10.0.0.0/8", true}, {"10.9.0.0/16", false}}, false},
        TargetCase{"AllowInsideDeny",
                   "198.51.100.10",
                   {{"198.51.100.0/24", false}, {"198.51.100.10/32", true}},
                   true},
        TargetCase{"DenyEverything", "198.51.100.10", {{"0.0.0.0/0", false}}, false},
        TargetCase{"DenyEverything4LeavesIpv6", "2001:db8::1", {{"0.0.0.0/0", false}}, true},
        TargetCase{"DenyEverything6", "2001:db8::1", {{"::/0", false}}, false},
        TargetCase{"AllowEverythingKeepsTheMoreSpecificClosedRanges",
                   "10.0.0.1",
                   {{"0.0.0.0/0", true}},
                   false},
        TargetCase{"EqualPrefixDenyWins",
                   "198.51.100.10",
                   {{"198.51.100.0/24", true}, {"198.51.100.0/24", false}},
                   false},
        TargetCase{
            "EqualPrefixOperatorBeatsBuiltIn", "172.16.5.5", {{"172.16.0.0/12", true}}, true},
        TargetCase{"OwnAddressStaysClosedOutsideTheAllowedRange",
                   kOwnAddress,
                   {{"203.0.114.0/24", true}},
                   false},
        TargetCase{
            "OwnAddressOpenedByACoveringAllow", kOwnAddress, {{"203.0.113.0/24", true}}, true},
        TargetCase{"OwnAddressClosedByAMoreSpecificDeny",
                   kOwnAddress,
                   {{"203.0.113.0/24", true}, {"203.0.113.7/32", false}},
                   false},
        TargetCase{"HostBitsPastThePrefixAreCleared", "10.200.0.1", {{"10.1.2.3/8", true}}, true},
        TargetCase{"Ipv6Prefix64", "2001:db8:1:2:ffff::1", {{"2001:db8:1:2::/64", false}}, false},
        TargetCase{"Ipv6Prefix65", "2001:db8:1:2:ffff::1", {{"2001:db8:1:2::/65", false}}, true}),
    testing_support::CaseName());

// An address that reaches the host from outside without being on any of its interfaces (a 1:1
// NAT's public address) is closed once it is named as the server's own.
TEST(EgressPolicyOwn, ANamedPublicAddressIsClosed) {
  // The first check shows the address open before it is named; afterwards both the address and its
  // NAT64 form are closed.
  server_egress_policy_t policy;
  server_egress_policy_init(&policy);
  const sockaddr_storage public_address = SocketAddress("198.51.100.99", 0);
  const auto* target = reinterpret_cast<const sockaddr*>(&public_address);
  EXPECT_TRUE(server_egress_policy_permits(&policy, target));
  ASSERT_EQ(server_egress_policy_add_own(&policy, target), 0);
  EXPECT_FALSE(server_egress_policy_permits(&policy, target));
  const sockaddr_storage nat64 = SocketAddress("64:ff9b::198.51.100.99", 0);
  EXPECT_FALSE(server_egress_policy_permits(&policy, reinterpret_cast<const sockaddr*>(&nat64)));
}

// The own address of a range closed already, as a loopback listener's is, stays with the range:
// an operator who opens the range opens it too.
TEST(EgressPolicyOwn, AnOwnAddressInAClosedRangeFollowsTheRange) {
  server_egress_policy_t policy;
  server_egress_policy_init(&policy);
  const sockaddr_storage own = SocketAddress("127.0.0.1", 1080);
  ASSERT_EQ(server_egress_policy_add_own(&policy, reinterpret_cast<const sockaddr*>(&own)), 0);
  ASSERT_EQ(server_egress_policy_add_rule(&policy, "127.0.0.0/8", 1), 0);
  EXPECT_TRUE(server_egress_policy_permits(&policy, reinterpret_cast<const sockaddr*>(&own)));
}

// add_interfaces returns the number of own addresses it added, which must match libuv's own count;
// the list is freed with uv_free_interface_addresses.
TEST(EgressPolicyOwn, TheHostsInterfacesAreItsOwn) {
  server_egress_policy_t policy;
  server_egress_policy_init(&policy);
  uv_interface_address_t* addresses = nullptr;
  int count = 0;
  ASSERT_EQ(uv_interface_addresses(&addresses, &count), 0);
  EXPECT_EQ(server_egress_policy_add_interfaces(&policy), count);
  for (int i = 0; i < count; i++) {
    EXPECT_FALSE(server_egress_policy_permits(
        &policy, reinterpret_cast<const sockaddr*>(&addresses[i].address)))
        << addresses[i].name;
  }
  uv_free_interface_addresses(addresses, count);
}

struct BadRuleCase {
  const char* name;
  const char* cidr;
};

class EgressPolicyBadRule : public testing::TestWithParam<BadRuleCase> {};

// count is read after init rather than taken as zero; a refused rule must leave it unchanged.
TEST_P(EgressPolicyBadRule, IsRefused) {
  server_egress_policy_t policy;
  server_egress_policy_init(&policy);
  const int before = policy.count;
  EXPECT_EQ(server_egress_policy_add_rule(&policy, GetParam().cidr, 1), UV_EINVAL);
  EXPECT_EQ(policy.count, before);
}

// The prefix must be plain digits, with no sign and not empty, so "/+8" and "/x" are refused here
// although Cidr::Parse accepts "/ +8" and "/x".
INSTANTIATE_TEST_SUITE_P(Texts, EgressPolicyBadRule,
                         testing::Values(BadRuleCase{"Empty", ""}, BadRuleCase{"OnlyPrefix", "/8"},
                                         BadRuleCase{"Name", "localhost/8"},
                                         BadRuleCase{"Ipv4PrefixTooLong", "10.0.0.0/33"},
                                         BadRuleCase{"Ipv6PrefixTooLong", "::/129"},
                                         BadRuleCase{"EmptyPrefix", "10.0.0.0/"},
                                         BadRuleCase{"SignedPrefix", "10.0.0.0/+8"},
                                         BadRuleCase{"PrefixNotANumber", "10.0.0.0/x"},
                                         BadRuleCase{"ShortIpv4", "10.0.0/8"},
                                         BadRuleCase{"WithPort", "10.0.0.1:80"}),
                         testing_support::CaseName());

// Identical rules are accepted, each taking a slot. The loop counts from whatever init leaves in
// count, so the limit is reached at SERVER_EGRESS_RULES_MAX itself.
TEST(EgressPolicyFull, RefusesOneRuleTooMany) {
  server_egress_policy_t policy;
  server_egress_policy_init(&policy);
  while (policy.count < SERVER_EGRESS_RULES_MAX) {
    ASSERT_EQ(server_egress_policy_add_rule(&policy, "198.51.100.0/24", 0), 0);
  }
  EXPECT_EQ(server_egress_policy_add_rule(&policy, "198.51.100.0/24", 0), UV_ENOBUFS);
}

// A reload puts the egress file's rules in place of the last file's: what the command line and
// the server's own addresses close stays, and rules the file no longer holds are gone.
TEST(EgressPolicyFile, ItsRulesAreReplacedAndTheOthersStay) {
  server_egress_policy_t policy;
  server_egress_policy_init(&policy);
  ASSERT_EQ(server_egress_policy_add_rule(&policy, "10.1.0.0/16", 1), 0);
  const sockaddr_storage own = SocketAddress("198.51.100.99", 0);
  ASSERT_EQ(server_egress_policy_add_own(&policy, reinterpret_cast<const sockaddr*>(&own)), 0);
  const sockaddr_storage target = SocketAddress("10.1.2.3", 0);
  auto permits = [&](const sockaddr_storage& address) {
    return server_egress_policy_permits(&policy, reinterpret_cast<const sockaddr*>(&address));
  };
  // Zero-initialized rather than passed to init, so it holds just the one rule added to it.
  server_egress_policy_t file{};
  ASSERT_EQ(server_egress_policy_add_rule(&file, "10.1.2.0/24", 0), 0);

  ASSERT_EQ(server_egress_policy_replace_file_rules(&policy, &file), 0);
  EXPECT_FALSE(permits(target));
  ASSERT_EQ(server_egress_policy_replace_file_rules(&policy, &file), 0);
  EXPECT_FALSE(permits(target));
  const server_egress_policy_t empty{};
  ASSERT_EQ(server_egress_policy_replace_file_rules(&policy, &empty), 0);
  EXPECT_TRUE(permits(target));
  EXPECT_FALSE(permits(own));
  EXPECT_FALSE(permits(SocketAddress("10.2.0.1", 0)));

  // A file that fills SERVER_EGRESS_RULES_MAX on its own cannot fit beside the rules already held.
  server_egress_policy_t full{};
  while (full.count < SERVER_EGRESS_RULES_MAX) {
    ASSERT_EQ(server_egress_policy_add_rule(&full, "198.51.100.0/24", 0), 0);
  }
  EXPECT_EQ(server_egress_policy_replace_file_rules(&policy, &full), UV_ENOBUFS);
  EXPECT_TRUE(permits(target)) << "nothing changed";
}

}  // namespace
