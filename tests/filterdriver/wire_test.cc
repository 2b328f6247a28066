/*
 * Tests the filterdriver encodings: DeviceImagePath turns absolute UTF-8 paths into terminated
 * UTF-16LE device paths or rejects them, and ToWireAddress and FromWireAddress must round-trip
 * socket addresses through an nfapi slot using the wire's family values.
 */
#include "filterdriver/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/udp_socket.h"

namespace filterdriver {
namespace {

// Writes the low byte of each code unit first, then two zero bytes as a terminator. A character
// beyond the BMP is already two units in the u16string, so each unit is written separately.
std::vector<uint8_t> Utf16Le(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (const char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

struct PathCase {
  std::string name;
  std::string path;
  bool valid;
  std::u16string device_form;
};

class ImagePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ImagePathTest, DeviceFormInUtf16) {
  const PathCase& c = GetParam();
  const std::optional<std::vector<uint8_t>> text = DeviceImagePath(c.path);
  // The optional must be empty for exactly the invalid cases, and device_form is compared only for
  // the valid ones.
  ASSERT_EQ(text.has_value(), c.valid);
  if (c.valid) {
    EXPECT_EQ(*text, Utf16Le(c.device_form));
  }
}

// The valid cases expect the root to map to \Device\HarddiskVolume1 and each slash to become a
// backslash.
INSTANTIATE_TEST_SUITE_P(Paths, ImagePathTest,
                         testing::Values(PathCase{"Plain", "/usr/bin/curl", true,
                                                  u"\\Device\\HarddiskVolume1\\usr\\bin\\curl"},
                                         PathCase{"Accented", "/opt/caf\xC3\xA9", true,
                                                  u"\\Device\\HarddiskVolume1\\opt\\caf\u00E9"},
                                         PathCase{"BeyondBmp", "/x/\xF0\x9F\x98\x80", true,
                                                  u"\\Device\\HarddiskVolume1\\x\\\U0001F600"},
                                         PathCase{"Relative", "usr/bin/curl", false, u""},
                                         PathCase{"Empty", "", false, u""},
                                         PathCase{"TruncatedSequence", "/a\xC3", false, u""},
                                         PathCase{"Overlong", "/a\xC0\xAF", false, u""},
                                         PathCase{"Surrogate", "/a\xED\xA0\x80", false, u""}),
                         testing_support::CaseName());

TEST(WireAddressTest, FamiliesOnTheWireAreTwoAndTwentyThree) {
  for (const auto& [ip, wire] : {std::pair{"127.0.0.1", 2}, std::pair{"::1", 23}}) {
    const sockaddr_storage addr = testing_support::SocketAddress(ip, 8080);
    uint8_t slot[nfapi::kAddressSlotSize];
    ASSERT_TRUE(ToWireAddress(reinterpret_cast<const sockaddr*>(&addr), slot));
    // The family is read little-endian from the slot's first two bytes, so {23, 0} reads as 23.
    EXPECT_EQ(slot[0] | (slot[1] << 8), wire) << ip;
    const std::optional<sockaddr_storage> back = FromWireAddress(slot);
    ASSERT_TRUE(back.has_value());
    // Only the sockaddr_in or sockaddr_in6 size is compared, 16 or 28 bytes, so the rest of
    // sockaddr_storage is left out.
    EXPECT_EQ(std::memcmp(&*back, &addr, addr.ss_family == AF_INET ? 16 : 28), 0) << ip;
  }
  uint8_t slot[nfapi::kAddressSlotSize] = {10,
                                           0};  // the platform's own AF_INET6 is not a wire value
  EXPECT_FALSE(FromWireAddress(slot).has_value());
}

}  // namespace
}  // namespace filterdriver
