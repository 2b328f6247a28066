/*
 * Tests the driver registration routines over an in-memory registry, service table and platform
 * version, all reset in SetUp and TearDown: applyNetworkSettings writing the Tcpip values,
 * openDriverDevice and installDriverService installing, starting and opening the driver, and
 * placeDriverTag ordering the driver's tag in the PNP_TDI group order list. SetUp registers a
 * driver image whose start registers a StandInDevice as "Duradi" plus the service name, so
 * starting the service is what makes the device appear. Helpers read and write DWORD values and
 * build the raw PNP_TDI bytes, so an expected tag list can be compared with the stored value byte
 * for byte.
 */
#include "driver/registration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/protocol.h"
#include "platform/device.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/version.h"
#include "tests/support/case_name.h"

namespace nfapi {
namespace {

constexpr char kDriver[] = "ZudereTest";
// The name SetUp's image callback registers for kDriver: "Duradi" followed by the service name.
constexpr char kDeviceName[] = "DuradiZudereTest";
constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kDriverKey[] = "SYSTEM\\CurrentControlSet\\Services\\ZudereTest";
constexpr char kGroupOrderList[] = "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList";
constexpr char kTcpip6[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
constexpr char kTcpip[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// Answers the readiness request with 4 bytes when ready, with none otherwise.
class StandInDevice : public platform::Device {
 public:
  explicit StandInDevice(bool ready) : ready_(ready) {}
  void OnOpen(uint32_t) override {}
  void OnClose() override {}
  // Every request completes with success, but only the readiness code sent to a ready device
  // reports 4 bytes of the reply value 1; any other request, or a device built not ready, reports
  // 0 bytes, so the caller sees no answer.
  void OnRequest(std::shared_ptr<platform::DeviceRequest> request) override {
    const uint32_t reply = 1;
    const bool answers = request->code == kIoctlReady && ready_;
    request->Complete(platform::kErrorSuccess, &reply, sizeof(reply), answers ? 4 : 0);
  }
  void OnCancel(const std::shared_ptr<platform::DeviceRequest>&) override {}

 private:
  bool ready_;
};

// A missing key and a failed query both give nullopt, so tests can tell an absent value from a
// stored zero; the key is closed on both the success and the query-failure paths.
std::optional<uint32_t> ReadDword(const std::string& path, const char* name) {
  platform::RegistryKey* key = nullptr;
  if (platform::OpenKey(path, platform::kKeyRead, &key) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  const uint32_t result = platform::QueryValue(key, name, nullptr, &value, &size);
  platform::CloseKey(key);
  if (result != platform::kErrorSuccess) return std::nullopt;
  return value;
}

// CreateKey makes the key when it is missing, so tests can seed values under keys no code has
// created yet; a failed ASSERT_EQ returns only from this helper, not from the calling test.
void WriteDword(const std::string& path, const char* name, uint32_t value) {
  platform::RegistryKey* key = nullptr;
  ASSERT_EQ(platform::CreateKey(path, platform::kKeyAllAccess, &key), platform::kErrorSuccess);
  EXPECT_EQ(platform::SetDwordValue(key, name, value), platform::kErrorSuccess);
  platform::CloseKey(key);
}

// The key is left empty: the older-platform cases check only that it exists.
void CreateServiceKey(const char* service) {
  platform::RegistryKey* key = nullptr;
  ASSERT_EQ(platform::CreateKey(std::string(kServices) + service, platform::kKeyAllAccess, &key),
            platform::kErrorSuccess);
  platform::CloseKey(key);
}

// The PNP_TDI value: a count word and the tags.
std::vector<uint8_t> GroupOrderValue(const std::vector<uint32_t>& tags, uint32_t count) {
  // Four bytes per tag after the count word; for example tags {4, 6} give 12 bytes: the count, 4,
  // 6. The count is stored as given, so it may disagree with the number of tags.
  std::vector<uint8_t> value(4 + 4 * tags.size());
  std::memcpy(value.data(), &count, 4);
  // memcpy with a null pointer is undefined even for zero bytes, and an empty vector's data() may
  // be null.
  if (!tags.empty()) std::memcpy(value.data() + 4, tags.data(), 4 * tags.size());
  return value;
}

void WriteGroupOrder(const std::vector<uint32_t>& tags, std::optional<uint32_t> count = {}) {
  // Without an explicit count the count word matches the tag list, as most tests want.
  const auto value = GroupOrderValue(tags, count.value_or(static_cast<uint32_t>(tags.size())));
  platform::RegistryKey* key = nullptr;
  ASSERT_EQ(platform::CreateKey(kGroupOrderList, platform::kKeyAllAccess, &key),
            platform::kErrorSuccess);
  EXPECT_EQ(platform::SetValue(key, "PNP_TDI", platform::ValueType::kBinary, value.data(),
                               static_cast<uint32_t>(value.size())),
            platform::kErrorSuccess);
  platform::CloseKey(key);
}

// The raw PNP_TDI value, empty when missing.
std::vector<uint8_t> ReadGroupOrderValue() {
  platform::RegistryKey* key = nullptr;
  if (platform::OpenKey(kGroupOrderList, platform::kKeyRead, &key) != platform::kErrorSuccess) {
    return {};
  }
  // Room for the count word and up to 63 tags; any failed query zeroes the size, so the result is
  // empty.
  std::vector<uint8_t> value(256);
  uint32_t size = static_cast<uint32_t>(value.size());
  if (platform::QueryValue(key, "PNP_TDI", nullptr, value.data(), &size) !=
      platform::kErrorSuccess) {
    size = 0;
  }
  platform::CloseKey(key);
  // Trims the buffer to the bytes the query actually returned.
  value.resize(size);
  return value;
}

class RegistrationTest : public testing::Test {
 protected:
  // Every test starts at platform version 10.0 with nothing registered; the image callback reads
  // device_ready_ only when it runs, so a test may set it before the device is opened.
  void SetUp() override {
    platform::ResetRegistryForTesting();
    platform::ResetServicesForTesting();
    platform::SetVersionForTesting({10, 0});
    platform::RegisterDriverImage("ZudereTest.sys", [this](const std::string& service) {
      return platform::RegisterDevice("Duradi" + service,
                                      std::make_shared<StandInDevice>(device_ready_));
    });
  }
  void TearDown() override {
    if (device_ != nullptr) platform::CloseDevice(device_);
    platform::UnregisterDevice(kDeviceName);
    platform::UnregisterDriverImage("ZudereTest.sys");
    platform::ResetServicesForTesting();
    platform::ResetRegistryForTesting();
    platform::SetVersionForTesting({10, 0});
  }
  // The driver's service exists already, as after an earlier run.
  void CreateDriverService() {
    // Both handles are closed afterwards, so only the service entry stays in the service table; a
    // failed creation ends only this helper.
    platform::ServiceHandle* manager = platform::OpenServiceManager(platform::kManagerAllAccess);
    platform::ServiceConfig config;
    config.name = kDriver;
    config.access = platform::kServiceAllAccess;
    config.type = platform::kServiceKernelDriver;
    config.start_type = platform::kServiceSystemStart;
    config.binary_path = "system32\\drivers\\ZudereTest.sys";
    config.load_order_group = "PNP_TDI";
    platform::ServiceHandle* service = platform::CreateService(manager, config, nullptr);
    ASSERT_NE(service, nullptr);
    platform::CloseServiceHandle(service);
    platform::CloseServiceHandle(manager);
  }

  bool device_ready_ = false;
  // Set by tests that open the device; TearDown closes it only when it is non-null.
  platform::DeviceHandle* device_ = nullptr;
};

struct SettingsCase {
  const char* name;
  std::optional<uint32_t> disabled_components;  // before; none: value missing
  uint32_t expected;
};

class NetworkSettingsTest : public RegistrationTest,
                            public testing::WithParamInterface<SettingsCase> {};

// Worked through the cases: a missing DisabledComponents becomes 0x8, 0x20 becomes 0x28 with its
// bit kept, and 0x8 stays 0x8; DisableTaskOffload ends as 1 in every case.
TEST_P(NetworkSettingsTest, SetsTheIpv6BitAndDisablesTaskOffload) {
  if (GetParam().disabled_components) {
    WriteDword(kTcpip6, "DisabledComponents", *GetParam().disabled_components);
  }
  EXPECT_EQ(applyNetworkSettings(), SUCCESS);
  EXPECT_EQ(ReadDword(kTcpip6, "DisabledComponents"), GetParam().expected);
  EXPECT_EQ(ReadDword(kTcpip, "DisableTaskOffload"), 1u);
}

INSTANTIATE_TEST_SUITE_P(DisabledComponents, NetworkSettingsTest,
                         testing::Values(SettingsCase{"missing", std::nullopt, 0x8},
                                         SettingsCase{"other_bits_kept", 0x20, 0x28},
                                         SettingsCase{"already_set", 0x8, 0x8}),
                         testing_support::CaseName());

// Even with the Tcpip6 parameters key deleted the call succeeds, does not recreate that key, and
// still writes DisableTaskOffload under Tcpip.
TEST_F(RegistrationTest, MissingTcpip6KeyIsNotCreated) {
  platform::DeleteKeyForTesting(kTcpip6);
  EXPECT_EQ(applyNetworkSettings(), SUCCESS);
  EXPECT_FALSE(platform::KeyExistsForTesting(kTcpip6));
  EXPECT_EQ(ReadDword(kTcpip, "DisableTaskOffload"), 1u);
}

// No Tdx key exists here, so Tcpip's tag 4 is the anchor: the new tag goes right after it, and {4,
// 6} becomes {4, tag, 6} with count 3.
TEST_F(RegistrationTest, MissingServiceIsInstalledStartedAndItsTagPlaced) {
  WriteDword(std::string(kServices) + "Tcpip", "Tag", 4);
  WriteGroupOrder({4, 6});
  device_ = openDriverDevice(kDriver);
  ASSERT_NE(device_, nullptr);
  EXPECT_TRUE(platform::ServiceRunningForTesting(kDriver));
  const std::optional<uint32_t> tag = ReadDword(kDriverKey, "Tag");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(ReadDword(kDriverKey, "Type"), platform::kServiceKernelDriver);
  // Installing places the tag on every platform version.
  EXPECT_EQ(ReadGroupOrderValue(), GroupOrderValue({4, *tag, 6}, 3));
}

// The service exists but its image no longer registers a device, so the open is attempted twice
// with one start attempt counted, openDriverDevice gives null, and installDriverService reports
// -1.
TEST_F(RegistrationTest, AbsentDeviceWithAServiceThatWillNotStartIsTriedTwice) {
  CreateDriverService();
  platform::UnregisterDriverImage("ZudereTest.sys");  // the image is not in the table
  const int opens = platform::OpenDeviceAttemptsForTesting();
  const int starts = platform::StartAttemptsForTesting();
  EXPECT_EQ(openDriverDevice(kDriver), nullptr);
  EXPECT_EQ(platform::OpenDeviceAttemptsForTesting() - opens, 2);
  EXPECT_EQ(platform::StartAttemptsForTesting() - starts, 1);
  EXPECT_EQ(installDriverService(kDriver), -1);
}

// A service that exists but is stopped is started rather than created again, and the call returns
// 0.
TEST_F(RegistrationTest, InstallStartsAnExistingStoppedService) {
  CreateDriverService();
  EXPECT_EQ(installDriverService(kDriver), 0);
  EXPECT_TRUE(platform::ServiceRunningForTesting(kDriver));
}

// The group order checks on older platform versions; the device is there from the start.
struct OlderPlatformCase {
  const char* name;
  platform::Version version;
  bool ready;             // the driver answers the readiness request
  const char* present;    // a service key that exists, or null
  uint32_t initial_tag;   // the driver's "Tag" before
  uint32_t expected_tag;  // and after
  // Compared with a count word equal to its size.
  std::vector<uint32_t> expected_order;
};

class OlderPlatformTest : public RegistrationTest,
                          public testing::WithParamInterface<OlderPlatformCase> {};

// Tdx's tag 5 is the anchor in {1, 5, 9}. In the cases, only version 6.1 with a device that gives
// no readiness answer and one of the listed service keys present changes anything: tag 0 becomes
// 10, one past the largest listed tag, placed after 5, while tag 9, already right after 5, stays.
// With none of the keys, or at version 6.0, the tag is set to 0 and the list is left alone;
// versions 6.2 and 10.0 leave both as they were.
TEST_P(OlderPlatformTest, PlacesTheTagOnlyWhereItMatters) {
  const OlderPlatformCase& c = GetParam();
  platform::SetVersionForTesting(c.version);
  ASSERT_TRUE(platform::RegisterDevice(kDeviceName, std::make_shared<StandInDevice>(c.ready)));
  WriteDword(kDriverKey, "Tag", c.initial_tag);
  WriteDword(std::string(kServices) + "Tdx", "Tag", 5);
  WriteGroupOrder({1, 5, 9});
  if (c.present != nullptr) CreateServiceKey(c.present);

  device_ = openDriverDevice(kDriver);
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(platform::StartAttemptsForTesting(), 0) << "the service was not installed";
  EXPECT_EQ(ReadDword(kDriverKey, "Tag"), c.expected_tag);
  EXPECT_EQ(ReadGroupOrderValue(),
            GroupOrderValue(c.expected_order, static_cast<uint32_t>(c.expected_order.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OlderPlatformTest,
    testing::Values(
        OlderPlatformCase{"version_6_2_leaves_it", {6, 2}, false, "nisdrv", 0, 0, {1, 5, 9}},
        OlderPlatformCase{"version_10_leaves_it", {10, 0}, false, "nisdrv", 0, 0, {1, 5, 9}},
        OlderPlatformCase{"ready_driver", {6, 1}, true, "nisdrv", 0, 0, {1, 5, 9}},
        OlderPlatformCase{"nisdrv_places_tag", {6, 1}, false, "nisdrv", 0, 10, {1, 5, 10, 9}},
        OlderPlatformCase{"nisdrv_keeps_a_placed_tag", {6, 1}, false, "nisdrv", 9, 9, {1, 5, 9}},
        OlderPlatformCase{"netmon_places_tag", {6, 1}, false, "360netmon", 0, 10, {1, 5, 10, 9}},
        OlderPlatformCase{"symnets_places_tag", {6, 1}, false, "symnets", 0, 10, {1, 5, 10, 9}},
        OlderPlatformCase{"none_of_them_zeroes_tag", {6, 1}, false, nullptr, 7, 0, {1, 5, 9}},
        OlderPlatformCase{"version_6_0", {6, 0}, false, nullptr, 7, 0, {1, 5, 9}}),
    testing_support::CaseName());

struct PlacementCase {
  const char* name;
  std::vector<uint32_t> order;
  std::optional<uint32_t> count_word;  // when it disagrees with the value's size
  uint32_t tag;                        // the driver's "Tag" before
  std::optional<uint32_t> tdx;         // anchor tags; none: key missing
  std::optional<uint32_t> tcpip;
  // Compared with a count word equal to its size, so a count word that was wrong ends up
  // rewritten.
  std::vector<uint32_t> expected_order;
  uint32_t expected_tag;
};

class PlaceDriverTagTest : public RegistrationTest,
                           public testing::WithParamInterface<PlacementCase> {};

// Tdx's tag is the anchor when its key exists, Tcpip's only when it does not; the driver's tag and
// both anchors are written before the group order.
TEST_P(PlaceDriverTagTest, PutsTheTagDirectlyAfterTheAnchor) {
  const PlacementCase& c = GetParam();
  WriteDword(kDriverKey, "Tag", c.tag);
  if (c.tdx) WriteDword(std::string(kServices) + "Tdx", "Tag", *c.tdx);
  if (c.tcpip) WriteDword(std::string(kServices) + "Tcpip", "Tag", *c.tcpip);
  WriteGroupOrder(c.order, c.count_word);

  placeDriverTag(kDriver);
  EXPECT_EQ(ReadDword(kDriverKey, "Tag"), c.expected_tag);
  EXPECT_EQ(ReadGroupOrderValue(),
            GroupOrderValue(c.expected_order, static_cast<uint32_t>(c.expected_order.size())));
}

// Worked through the cases: a tag 0 gets one more than the largest listed tag (1 for an empty
// list); a listed tag before its anchor or directly after it stays put, and one further on is
// moved to directly after it, as {3, 8, 6, 7, 2} with tag 7 and anchor 3 becomes {3, 7, 8, 6, 2};
// an anchor of 0 or one not listed puts a new tag at the end. A count word of 9 or 1 over two tags
// still gives {2, 5, 4}, so placement follows the bytes present, not the count word.
INSTANTIATE_TEST_SUITE_P(
    Orders, PlaceDriverTagTest,
    testing::Values(
        PlacementCase{"new_tag_after_anchor", {1, 5, 9}, {}, 0, 5, {}, {1, 5, 10, 9}, 10},
        PlacementCase{"moved_after_anchor", {3, 8, 7}, {}, 7, 3, {}, {3, 7, 8}, 7},
        PlacementCase{"moved_over_several", {3, 8, 6, 7, 2}, {}, 7, 3, {}, {3, 7, 8, 6, 2}, 7},
        PlacementCase{"before_anchor_unchanged", {7, 3}, {}, 7, 3, {}, {7, 3}, 7},
        PlacementCase{"directly_after_unchanged", {3, 7, 8}, {}, 7, 3, {}, {3, 7, 8}, 7},
        PlacementCase{"tdx_missing_uses_tcpip", {2, 4, 6}, {}, 0, {}, 4, {2, 4, 7, 6}, 7},
        PlacementCase{"tdx_preferred", {2, 4, 6}, {}, 0, 2, 4, {2, 7, 4, 6}, 7},
        PlacementCase{"anchor_zero_appends", {2, 4}, {}, 0, 0, 4, {2, 4, 5}, 5},
        PlacementCase{"anchor_not_listed_appends", {2, 4}, {}, 0, 9, {}, {2, 4, 5}, 5},
        PlacementCase{"listed_without_anchor_unchanged", {4, 2}, {}, 2, {}, {}, {4, 2}, 2},
        PlacementCase{"empty_list", {}, {}, 0, 5, {}, {1}, 1},
        PlacementCase{"count_word_too_large", {2, 4}, 9, 0, 2, {}, {2, 5, 4}, 5},
        PlacementCase{"count_word_too_small", {2, 4}, 1, 0, 2, {}, {2, 5, 4}, 5}),
    testing_support::CaseName());

// First there is no driver service key, hence no tag, and the list stays {1, 5}; then, with tag 0
// but the GroupOrderList key deleted, no new tag is assigned.
TEST_F(RegistrationTest, PlacementStopsWithoutTagOrGroupOrder) {
  WriteGroupOrder({1, 5});
  placeDriverTag(kDriver);  // no service key
  EXPECT_EQ(ReadGroupOrderValue(), GroupOrderValue({1, 5}, 2));

  WriteDword(kDriverKey, "Tag", 0);
  platform::DeleteKeyForTesting(kGroupOrderList);
  placeDriverTag(kDriver);
  EXPECT_EQ(ReadDword(kDriverKey, "Tag"), 0u) << "no new tag without a group order to put it in";
}

}  // namespace
}  // namespace nfapi
