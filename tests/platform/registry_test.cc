/*
 * Tests the in-process registry through keys opened with access masks and typed values. Key paths
 * and value names are matched without regard to case, CreateKey makes missing parents, and a
 * deleted key makes later writes through an open handle fail. ResetRegistryForTesting runs before
 * and after each test, giving a fresh tree that holds the Tcpip parameter keys but not kKey.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sync.h"
#include "tests/support/case_name.h"

namespace platform {
namespace {

constexpr char kKey[] = "SOFTWARE\\Zudere\\Test";

class RegistryTest : public testing::Test {
 protected:
  // Resetting on both sides keeps keys and values from one test out of the next.
  void SetUp() override { ResetRegistryForTesting(); }
  void TearDown() override {
    if (key_ != nullptr) CloseKey(key_);
    ResetRegistryForTesting();
  }

  RegistryKey* key_ = nullptr;
};

struct ValueCase {
  const char* name;
  ValueType type;
  std::vector<uint8_t> data;
};

class RegistryValueTest : public RegistryTest, public testing::WithParamInterface<ValueCase> {};

TEST_P(RegistryValueTest, RoundTripsWithItsType) {
  const ValueCase& c = GetParam();
  ASSERT_EQ(CreateKey(kKey, kKeyAllAccess, &key_), kErrorSuccess);
  ASSERT_EQ(SetValue(key_, "Value", c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
            kErrorSuccess);

  // Size first, as callers do, then the data.
  ValueType type = ValueType::kNone;
  uint32_t size = 0;
  // A null data pointer asks only for the type and size, the order callers use before allocating.
  ASSERT_EQ(QueryValue(key_, "value", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(type, c.type);
  ASSERT_EQ(size, c.data.size());
  // One byte past the value, filled with 0xEE, detects any write beyond size.
  std::vector<uint8_t> read(size + 1, 0xEE);
  ASSERT_EQ(QueryValue(key_, "VALUE", &type, read.data(), &size), kErrorSuccess);
  EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + size), c.data);
  EXPECT_EQ(read.back(), 0xEE) << "nothing written past the value";

  if (!c.data.empty()) {
    // For the dword case size is 4, so small is 3; the query fails with more-data and sets small
    // back to the 4 needed. The empty case is skipped because size - 1 would wrap around.
    uint32_t small = size - 1;
    EXPECT_EQ(QueryValue(key_, "Value", &type, read.data(), &small), kErrorMoreData);
    EXPECT_EQ(small, c.data.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, RegistryValueTest,
    testing::Values(ValueCase{"dword", ValueType::kDword, {0x28, 0, 0, 0}},
                    ValueCase{"binary", ValueType::kBinary, {2, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}},
                    ValueCase{"empty_binary", ValueType::kBinary, {}},
                    ValueCase{"string", ValueType::kString, {'a', 'b', 0}}),
    testing_support::CaseName());

TEST_F(RegistryTest, PathsAreCaseInsensitiveAndCreateMakesParents) {
  ASSERT_EQ(CreateKey(kKey, kKeyAllAccess, &key_), kErrorSuccess);
  ASSERT_EQ(SetDwordValue(key_, "Tag", 7), kErrorSuccess);
  EXPECT_TRUE(KeyExistsForTesting("software\\zudere"));

  RegistryKey* again = nullptr;
  // A trailing backslash and different case still reach the key that CreateKey made.
  ASSERT_EQ(OpenKey("software\\ZUDERE\\test\\", kKeyRead, &again), kErrorSuccess);
  uint32_t tag = 0;
  uint32_t size = sizeof(tag);
  EXPECT_EQ(QueryValue(again, "tag", nullptr, &tag, &size), kErrorSuccess);
  EXPECT_EQ(tag, 7u);
  CloseKey(again);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  RegistryKey* key = nullptr;
  EXPECT_EQ(OpenKey("SOFTWARE\\Nobody", kKeyRead, &key), kErrorFileNotFound);
  ASSERT_EQ(CreateKey(kKey, kKeyAllAccess, &key_), kErrorSuccess);
  uint32_t size = 0;
  EXPECT_EQ(QueryValue(key_, "Missing", nullptr, nullptr, &size), kErrorFileNotFound);

  // Deleting the parent removes the whole subtree; key_ stays open, but writing through it now
  // gives not-found.
  DeleteKeyForTesting("SOFTWARE\\Zudere");
  EXPECT_FALSE(KeyExistsForTesting(kKey));
  EXPECT_EQ(SetDwordValue(key_, "Late", 1), kErrorFileNotFound) << "the key was deleted";
}

TEST_F(RegistryTest, AccessMaskLimitsWhatAKeyMayDo) {
  ASSERT_EQ(CreateKey(kKey, kKeyAllAccess, &key_), kErrorSuccess);
  ASSERT_EQ(SetDwordValue(key_, "Value", 1), kErrorSuccess);
  RegistryKey* reader = nullptr;
  RegistryKey* writer = nullptr;
  // A query-only handle may read but not set, and a set-only handle may set but not read.
  ASSERT_EQ(OpenKey(kKey, kKeyQueryValue, &reader), kErrorSuccess);
  ASSERT_EQ(OpenKey(kKey, kKeySetValue, &writer), kErrorSuccess);
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  EXPECT_EQ(SetDwordValue(reader, "Value", 2), kErrorAccessDenied);
  EXPECT_EQ(QueryValue(writer, "Value", nullptr, &value, &size), kErrorAccessDenied);
  EXPECT_EQ(QueryValue(reader, "Value", nullptr, &value, &size), kErrorSuccess);
  EXPECT_EQ(value, 1u);
  CloseKey(reader);
  CloseKey(writer);
}

TEST_F(RegistryTest, ResetLeavesTheTcpIpKeysOfAFreshSystem) {
  // Even with SYSTEM deleted, a reset brings the Tcpip and Tcpip6 parameter keys back.
  DeleteKeyForTesting("SYSTEM");
  ResetRegistryForTesting();
  EXPECT_TRUE(KeyExistsForTesting("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"));
  EXPECT_TRUE(KeyExistsForTesting("SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters"));
  EXPECT_FALSE(KeyExistsForTesting(kKey));
}

}  // namespace
}  // namespace platform
