/*
 * Checks Cidr::Parse and Cidr::Create. Parameterized tables list texts that parse, each with the
 * expected byte length, mask, network and sample addresses inside and outside the range. Other
 * tables list texts that are refused, with the exact error code and message. Raw turns address
 * text into the 4 or 16 raw bytes that Contains takes. The plain tests cover the prefix limits of
 * Create, a family other than IPv4 and IPv6, and Contains refusing an address whose byte length
 * differs from the range's.
 */
#include "query/cidr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

// The family is chosen by whether a dot appears, so only dotted IPv4 and pure IPv6 texts are
// passed here; if inet_pton fails, the test is marked failed and the zeroed bytes are still
// returned.
std::vector<uint8_t> Raw(const std::string& text) {
  const int family = text.find('.') != std::string::npos ? AF_INET : AF_INET6;
  std::vector<uint8_t> bytes(family == AF_INET ? 4 : 16);
  EXPECT_EQ(inet_pton(family, text.c_str(), bytes.data()), 1) << text;
  return bytes;
}

// Copies a span into a vector so that EXPECT_EQ can compare it with the expected bytes.
std::vector<uint8_t> Vec(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

struct ParsedCase {
  const char* name;
  std::string text;
  // The address length in bytes, 4 or 16, not the prefix length.
  size_t length;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> network;
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};

class CidrParsedTest : public testing::TestWithParam<ParsedCase> {};

// error and message start as values a success must change and leave alone: error must become NONE
// and message must stay "untouched".
TEST_P(CidrParsedTest, BuildsTheRange) {
  const ParsedCase& c = GetParam();
  CidrError error = INVALID_RANGE;
  std::string message = "untouched";
  const auto cidr = Cidr::Parse(c.text, error, message);
  ASSERT_NE(cidr, nullptr);
  EXPECT_EQ(error, NONE);
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(cidr->Length(), c.length);
  EXPECT_EQ(Vec(cidr->Mask()), c.mask);
  EXPECT_EQ(Vec(cidr->Network()), c.network);
  for (const auto& address : c.inside) EXPECT_TRUE(cidr->Contains(Raw(address))) << address;
  for (const auto& address : c.outside) EXPECT_FALSE(cidr->Contains(Raw(address))) << address;
}

const std::vector<uint8_t> kZero16(16, 0);
const std::vector<uint8_t> kFull16(16, 0xFF);

// full whole bytes of 0xFF, then one partial byte. Mask6(8, 0x80) is /65: 8 bytes give 64 bits,
// plus the top bit of byte 8. With full 16 there is no partial byte.
std::vector<uint8_t> Mask6(int full, uint8_t partial) {
  std::vector<uint8_t> mask(16, 0);
  for (int i = 0; i < full; ++i) mask[i] = 0xFF;
  if (full < 16) mask[full] = partial;
  return mask;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CidrParsedTest,
    testing::Values(
        ParsedCase{"Slash8", "10.0.0.0/8", 4, {0xFF, 0, 0, 0}, {10, 0, 0, 0},
                   {"10.200.3.4", "10.0.0.0", "10.255.255.255"}, {"11.0.0.1", "9.255.255.255"}},
        ParsedCase{"HostBitsCleared", "192.168.1.77/24", 4, {0xFF, 0xFF, 0xFF, 0},
                   {192, 168, 1, 0}, {"192.168.1.5"}, {"192.168.2.5"}},
        ParsedCase{"NoSlashIsOneIPv4Address", "1.2.3.4", 4, {0xFF, 0xFF, 0xFF, 0xFF},
                   {1, 2, 3, 4}, {"1.2.3.4"}, {"1.2.3.5"}},
        ParsedCase{"Slash0", "10.0.0.0/0", 4, {0, 0, 0, 0}, {0, 0, 0, 0},
                   {"0.0.0.0", "255.255.255.255"}, {}},
        ParsedCase{"PrefixWithoutDigitsIsZero", "10.0.0.0/x", 4, {0, 0, 0, 0}, {0, 0, 0, 0},
                   {"8.8.8.8"}, {}},
        ParsedCase{"Slash1", "128.0.0.0/1", 4, {0x80, 0, 0, 0}, {0x80, 0, 0, 0},
                   {"200.1.1.1"}, {"127.255.255.255"}},
        ParsedCase{"Slash7", "254.0.0.0/7", 4, {0xFE, 0, 0, 0}, {0xFE, 0, 0, 0},
                   {"255.1.1.1"}, {"253.1.1.1"}},
        ParsedCase{"Slash12", "172.16.0.0/12", 4, {0xFF, 0xF0, 0, 0}, {172, 16, 0, 0},
                   {"172.31.255.255"}, {"172.32.0.0"}},
        ParsedCase{"Slash31", "10.0.0.3/31", 4, {0xFF, 0xFF, 0xFF, 0xFE}, {10, 0, 0, 2},
                   {"10.0.0.2", "10.0.0.3"}, {"10.0.0.4"}},
        ParsedCase{"BlankAndSignBeforePrefix", "10.0.0.0/ +8", 4, {0xFF, 0, 0, 0},
                   {10, 0, 0, 0}, {"10.1.1.1"}, {}},
        ParsedCase{"NoSlashIsOneIPv6Address", "2001:db8::1", 16, kFull16,
                   Raw("2001:db8::1"), {"2001:db8::1"}, {"2001:db8::2"}},
        ParsedCase{"IPv6Slash64", "2001:db8:0:1::/64", 16, Mask6(8, 0),
                   Raw("2001:db8:0:1::"), {"2001:db8:0:1:ffff::1"}, {"2001:db8:0:2::1"}},
        ParsedCase{"IPv6Slash65", "2001:db8:0:1::/65", 16, Mask6(8, 0x80),
                   Raw("2001:db8:0:1::"), {"2001:db8:0:1:7fff::1"}, {"2001:db8:0:1:8000::1"}},
        ParsedCase{"IPv6Slash0", "::/0", 16, kZero16, kZero16, {"::1", "fe80::1"}, {}}),
    testing_support::CaseName());

struct RefusedCase {
  const char* name;
  std::string text;
  CidrError error;
  std::string message;
};

class CidrRefusedTest : public testing::TestWithParam<RefusedCase> {};

// Preset to NONE and "previous", so a refusal must overwrite both.
TEST_P(CidrRefusedTest, ReportsCodeAndMessage) {
  const RefusedCase& c = GetParam();
  CidrError error = NONE;
  std::string message = "previous";
  EXPECT_EQ(Cidr::Parse(c.text, error, message), nullptr);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CidrRefusedTest,
    testing::Values(
        RefusedCase{"IPv4Slash33", "10.0.0.0/33", INVALID_RANGE, "Invalid IPv4 range '33'"},
        RefusedCase{"IPv4NegativePrefix", "10.0.0.0/-1", INVALID_RANGE,
                    "Invalid IPv4 range '-1'"},
        RefusedCase{"PrefixPast32BitsSaturates", "10.0.0.0/4294967304", INVALID_RANGE,
                    "Invalid IPv4 range '2147483647'"},
        RefusedCase{"RangeCheckedBeforeAddress", "999.1.1.1/40", INVALID_RANGE,
                    "Invalid IPv4 range '40'"},
        RefusedCase{"IPv6Slash129", "fe80::1/129", INVALID_RANGE, "Invalid IPv6 range '129'"},
        RefusedCase{"MappedIPv6TakenAsIPv4", "::ffff:1.2.3.4", INVALID_FORMAT,
                    "Invalid IP format '::ffff:1.2.3.4'"},
        RefusedCase{"BadIPv4", "999.1.1.1/8", INVALID_FORMAT, "Invalid IP format '999.1.1.1'"},
        RefusedCase{"BadIPv6", "fe80::zz/64", INVALID_FORMAT, "Invalid IP format 'fe80::zz'"},
        RefusedCase{"Empty", "", INVALID_FORMAT, "Invalid IP format ''"}),
    testing_support::CaseName());

// Create takes the prefix as a number; the inclusive limits are 32 for IPv4 and 128 for IPv6.
TEST(CidrCreate, PrefixBoundaries) {
  struct Row {
    uint16_t family;
    uint32_t prefix;
    CidrError error;
  };
  const Row rows[] = {{AF_INET, 0, NONE},       {AF_INET, 32, NONE},
                      {AF_INET, 33, INVALID_RANGE}, {AF_INET6, 128, NONE},
                      {AF_INET6, 129, INVALID_RANGE}};
  for (const Row& row : rows) {
    CidrError error = NONE;
    std::string message;
    const std::string text = row.family == AF_INET ? "10.1.2.3" : "2001:db8::1";
    const auto cidr = Cidr::Create(row.family, text, row.prefix, error, message);
    EXPECT_EQ(error, row.error) << text << "/" << row.prefix;
    // A range comes back exactly when the error is NONE.
    EXPECT_EQ(cidr != nullptr, row.error == NONE);
  }
}

// A family other than IPv4 and IPv6 has no address text, whatever the prefix.
TEST(CidrCreate, OtherFamilyIsAFormatError) {
  // Both an in-range and an out-of-range prefix give the format error, and the message quotes the
  // address text.
  for (const uint32_t prefix : {8u, 200u}) {
    CidrError error = NONE;
    std::string message;
    EXPECT_EQ(Cidr::Create(AF_UNIX, "10.1.2.3", prefix, error, message), nullptr);
    EXPECT_EQ(error, INVALID_FORMAT) << prefix;
    EXPECT_EQ(message, "Invalid IP format '10.1.2.3'") << prefix;
  }
}

// An IPv6 range must never be tested against the four bytes of an IPv4 address, nor an IPv4
// range against the first four bytes of an IPv6 address.
TEST(CidrContains, OnlyAddressesOfItsOwnLength) {
  // Both texts are expected to parse, so the results are used without a null check.
  CidrError error = NONE;
  std::string message;
  const auto everything4 = Cidr::Parse("0.0.0.0/0", error, message);
  const auto everything6 = Cidr::Parse("::/0", error, message);
  EXPECT_FALSE(everything4->Contains(Raw("::1")));
  EXPECT_FALSE(everything6->Contains(Raw("1.2.3.4")));
  EXPECT_TRUE(everything4->Contains(Raw("1.2.3.4")));
  EXPECT_TRUE(everything6->Contains(Raw("::1")));
}

}  // namespace
