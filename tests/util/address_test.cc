/*
 * Checks util::Address against exact socket address bytes. Create must accept IPv4 and IPv6 text
 * with any port. It must lay out the family, the network-order port and the address as the
 * platform's sockaddr_in or sockaddr_in6 does, leaving every other byte zero, and report a
 * canonical string. Refused text must yield nullptr, an error code and a message that quotes the
 * text and port. FromSockaddr must reproduce the bytes of either family and refuse any other. Each
 * case carries its expected bytes, so comparing the whole struct also covers the padding.
 */
#include "util/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using util::Address;

// Takes the first Size() bytes of the stored socket address, padding and unused fields included,
// so a comparison catches a stray byte anywhere in the struct.
std::vector<uint8_t> Head(const Address& address) {
  const auto* raw = reinterpret_cast<const uint8_t*>(address.Sockaddr());
  return {raw, raw + address.Size()};
}

struct AcceptedCase {
  const char* name;
  uint16_t family;
  std::string text;
  uint16_t port;
  std::vector<uint8_t> bytes;  // the value's bytes in the platform's socket address layout
  std::string canonical;
};

class AddressAcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AddressAcceptedTest, BuildsTheSocketAddress) {
  const AcceptedCase& c = GetParam();
  // The error starts at a failure code that success must overwrite with NONE. The message starts
  // at a marker that success has to leave unchanged.
  Address::AddressError error = Address::INVALID_FAMILY;
  std::string message = "untouched";
  const auto address = Address::Create(c.family, c.text, c.port, error, message);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(error, Address::NONE);
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(Head(*address), c.bytes);
  // Port() is in network order, so it is compared with htons; for 1080 the stored bytes are 0x04
  // 0x38.
  EXPECT_EQ(address->Port(), htons(c.port));
  EXPECT_EQ(address->ToString(), c.canonical);
  // The address value starts at offset 4 in sockaddr_in, and at offset 8 in sockaddr_in6 after the
  // 4-byte flow info. It spans 4 or 16 bytes, and Bytes() must match exactly that slice.
  const size_t offset = c.family == AF_INET ? 4 : 8;
  const std::vector<uint8_t> raw(address->Bytes().begin(), address->Bytes().end());
  EXPECT_EQ(raw, std::vector<uint8_t>(c.bytes.begin() + offset,
                                      c.bytes.begin() + offset + (c.family == AF_INET ? 4 : 16)));
}

// Builds the 28-byte sockaddr_in6 image: family in host order by memcpy, then the port high byte
// first (53 gives 0x00 0x35, 65535 gives 0xFF 0xFF). Flow info and scope id stay zero, and the
// address fills bytes 8 to 23.
std::vector<uint8_t> IPv6Bytes(uint16_t port, std::vector<uint8_t> address) {
  std::vector<uint8_t> bytes(28, 0);
  const uint16_t family = AF_INET6;
  std::memcpy(bytes.data(), &family, 2);
  bytes[2] = static_cast<uint8_t>(port >> 8);
  bytes[3] = static_cast<uint8_t>(port);
  std::copy(address.begin(), address.end(), bytes.begin() + 8);
  return bytes;
}

// Covers port 0 and the largest port. Canonical output drops the leading zeros of the long IPv6
// form and folds its zero run into "::", while IPv4 text comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, AddressAcceptedTest,
    testing::Values(
        AcceptedCase{"IPv4WithTunnelPort",
                     AF_INET,
                     "1.2.3.4",
                     1080,
                     {AF_INET, 0, 0x04, 0x38, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0},
                     "1.2.3.4"},
        AcceptedCase{"IPv4PortZero",
                     AF_INET,
                     "203.0.113.119",
                     0,
                     {AF_INET, 0, 0, 0, 203, 0, 113, 119, 0, 0, 0, 0, 0, 0, 0, 0},
                     "203.0.113.119"},
        AcceptedCase{"IPv6LongForm", AF_INET6, "2001:0db8:0:0:0:0:0:1", 53,
                     IPv6Bytes(53, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                     "2001:db8::1"},
        AcceptedCase{"IPv6Loopback", AF_INET6, "::1", 65535,
                     IPv6Bytes(65535, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"}),
    testing_support::CaseName());

struct RefusedCase {
  const char* name;
  uint16_t family;
  std::string text;
  uint16_t port;
  Address::AddressError error;
  std::string message;
};

class AddressRefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(AddressRefusedTest, ReportsCodeAndMessage) {
  const RefusedCase& c = GetParam();
  // Both outputs start at success values, so the test proves that a refusal overwrites the code
  // and the message.
  Address::AddressError error = Address::NONE;
  std::string message = "previous";
  EXPECT_EQ(Address::Create(c.family, c.text, c.port, error, message), nullptr);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(message, c.message);
}

// An unknown family is refused whatever the text. A format message quotes the text and the decimal
// port, and empty text counts as a format error rather than a family one. Text of the other family
// is refused, so Create never switches families by itself.
INSTANTIATE_TEST_SUITE_P(
    Texts, AddressRefusedTest,
    testing::Values(RefusedCase{"UnknownFamily", 7, "1.2.3.4", 1080, Address::INVALID_FAMILY,
                                "Invalid address family '7'"},
                    RefusedCase{"UnknownFamilyAnyText", 7, "garbage", 1, Address::INVALID_FAMILY,
                                "Invalid address family '7'"},
                    RefusedCase{"ShortIPv4", AF_INET, "1.2.3", 1080, Address::INVALID_FORMAT,
                                "Invalid IP format '1.2.3':'1080'"},
                    RefusedCase{"IPv6TextAsIPv4", AF_INET, "::1", 80, Address::INVALID_FORMAT,
                                "Invalid IP format '::1':'80'"},
                    RefusedCase{"IPv4TextAsIPv6", AF_INET6, "1.2.3.4", 443, Address::INVALID_FORMAT,
                                "Invalid IP format '1.2.3.4':'443'"},
                    RefusedCase{"Empty", AF_INET, "", 0, Address::INVALID_FORMAT,
                                "Invalid IP format '':'0'"}),
    testing_support::CaseName());

TEST(AddressFromSockaddr, CopiesTheValueBytesOfEitherFamily) {
  for (const char* text : {"192.0.2.1", "2001:db8::7"}) {
    Address::AddressError error = Address::NONE;
    std::string message;
    // The family follows the text: a colon means IPv6.
    const uint16_t family = std::string(text).find(':') == std::string::npos ? AF_INET : AF_INET6;
    const auto original = Address::Create(family, text, 53, error, message);
    ASSERT_NE(original, nullptr);
    // All of the copy's bytes, port included, must equal the original's, not only its string form.
    const auto copy = Address::FromSockaddr(original->Sockaddr());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Head(*copy), Head(*original)) << text;
  }
}

TEST(AddressFromSockaddr, RefusesAnUnknownFamily) {
  sockaddr_storage unknown{};
  unknown.ss_family = 23;  // another system's IPv6 value, not this one's
  EXPECT_EQ(Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&unknown)), nullptr);
  // AF_UNSPEC is refused too, so a zeroed sockaddr_storage never becomes an address.
  unknown.ss_family = 0;
  EXPECT_EQ(Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&unknown)), nullptr);
}

}  // namespace
