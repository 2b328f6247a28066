/*
 * Tests the service manager against the registry and device layers. SetUp resets both, registers
 * the svctest.sys image, whose start routine counts its calls and registers a device named after
 * the service, and opens a manager handle. CreateService writes the service's key with its type,
 * start type, error control and a tag, and StartService runs the image so that the device becomes
 * openable. Parameterized cases show that each failed start leaves the service stopped with the
 * expected error.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/device.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tests/support/case_name.h"

namespace platform {
namespace {

constexpr char kService[] = "SvcTest";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\SvcTest";

// Completes every request at once with success, so opening a started service's device works
// without a driver thread.
class NullDevice : public Device {
 public:
  void OnOpen(uint32_t) override {}
  void OnClose() override {}
  void OnRequest(std::shared_ptr<DeviceRequest> request) override {
    request->Complete(kErrorSuccess, 0);
  }
  void OnCancel(const std::shared_ptr<DeviceRequest>&) override {}
};

// Makes a tagged kernel driver in the PNP_TDI group; the path names <name>.sys, and the start
// tests show that "SvcTest.sys" reaches the image registered as "svctest.sys".
ServiceConfig DriverConfig(const std::string& name) {
  ServiceConfig config;
  config.name = name;
  config.display_name = name;
  config.access = kServiceAllAccess;
  config.type = kServiceKernelDriver;
  config.start_type = kServiceSystemStart;
  config.error_control = kServiceErrorNormal;
  config.binary_path = "system32\\drivers\\" + name + ".sys";
  config.load_order_group = "PNP_TDI";
  config.request_tag = true;
  return config;
}

// Returns 0xFFFFFFFF when the key or value is missing or the value is not a dword, so any such
// case fails the comparison in the test.
uint32_t ReadDword(const std::string& key_path, const char* name) {
  RegistryKey* key = nullptr;
  if (OpenKey(key_path, kKeyRead, &key) != kErrorSuccess) return 0xFFFFFFFF;
  uint32_t value = 0xFFFFFFFF;
  uint32_t size = sizeof(value);
  ValueType type = ValueType::kNone;
  if (QueryValue(key, name, &type, &value, &size) != kErrorSuccess || type != ValueType::kDword) {
    value = 0xFFFFFFFF;
  }
  CloseKey(key);
  return value;
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetRegistryForTesting();
    ResetServicesForTesting();
    // The image registers its device, as a driver's start routine does.
    RegisterDriverImage("svctest.sys", [this](const std::string& service_name) {
      ++starts_;
      if (refuse_) return false;
      return RegisterDevice(service_name + "Device", std::make_shared<NullDevice>());
    });
    manager_ = OpenServiceManager(kManagerAllAccess);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(manager_);
    // A started service leaves its device registered, so it is removed here before the next test.
    UnregisterDevice("SvcTestDevice");
    UnregisterDriverImage("svctest.sys");
    ResetServicesForTesting();
    ResetRegistryForTesting();
  }

  ServiceHandle* manager_ = nullptr;
  std::atomic<int> starts_{0};
  bool refuse_ = false;
};

TEST_F(ServiceTest, CreateWritesTheServiceKeyWithTheRequestedTag) {
  uint32_t tag = 0;
  ServiceHandle* service = CreateService(manager_, DriverConfig(kService), &tag);
  ASSERT_NE(service, nullptr);
  EXPECT_NE(tag, 0u);
  EXPECT_EQ(ReadDword(kServiceKey, "Tag"), tag);
  EXPECT_EQ(ReadDword(kServiceKey, "Type"), kServiceKernelDriver);
  EXPECT_EQ(ReadDword(kServiceKey, "Start"), kServiceSystemStart);
  EXPECT_EQ(ReadDword(kServiceKey, "ErrorControl"), kServiceErrorNormal);

  uint32_t second_tag = 0;
  ServiceHandle* second = CreateService(manager_, DriverConfig("SvcOther"), &second_tag);
  ASSERT_NE(second, nullptr);
  // A second service in the same group receives the next tag after the first one's.
  EXPECT_EQ(second_tag, tag + 1) << "tags are unique within the group";
  CloseServiceHandle(second);
  CloseServiceHandle(service);
}

TEST_F(ServiceTest, CreateFailsWhenTheServiceExistsAndOpenFindsIt) {
  CloseServiceHandle(CreateService(manager_, DriverConfig(kService), nullptr));
  // Names match without regard to case, so "svctest" clashes with "SvcTest" and is refused as
  // already existing.
  EXPECT_EQ(CreateService(manager_, DriverConfig("svctest"), nullptr), nullptr);
  EXPECT_EQ(LastError(), kErrorServiceExists);
  ServiceHandle* opened = OpenService(manager_, "SVCTEST", kServiceStart);
  EXPECT_NE(opened, nullptr);
  CloseServiceHandle(opened);
  EXPECT_EQ(OpenService(manager_, "Nobody", kServiceStart), nullptr);
  EXPECT_EQ(LastError(), kErrorServiceDoesNotExist);
}

TEST_F(ServiceTest, StartLoadsTheImageWhichRegistersItsDevice) {
  ServiceHandle* service = CreateService(manager_, DriverConfig(kService), nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(OpenDevice("\\\\.\\SvcTestDevice"), nullptr);
  ASSERT_TRUE(StartService(service));
  EXPECT_TRUE(ServiceRunningForTesting(kService));
  DeviceHandle* device = OpenDevice("\\\\.\\SvcTestDevice");
  EXPECT_NE(device, nullptr);
  CloseDevice(device);

  // The second start is refused before the image runs: starts_ stays at 1 while
  // StartAttemptsForTesting counts both calls.
  EXPECT_FALSE(StartService(service));
  EXPECT_EQ(LastError(), kErrorServiceAlreadyRunning);
  EXPECT_EQ(starts_.load(), 1);
  EXPECT_EQ(StartAttemptsForTesting(), 2);
  CloseServiceHandle(service);
}

struct StartFailure {
  const char* name;
  std::string binary_path;
  uint32_t access;
  int failing_starts;
  bool image_refuses;
  uint32_t error;
};

class ServiceStartFailureTest : public ServiceTest,
                                public testing::WithParamInterface<StartFailure> {};

TEST_P(ServiceStartFailureTest, LeavesTheServiceStopped) {
  const StartFailure& c = GetParam();
  ServiceConfig config = DriverConfig(kService);
  config.binary_path = c.binary_path;
  config.access = c.access;
  refuse_ = c.image_refuses;
  // Set before CreateService, so the next c.failing_starts start attempts fail whatever the image
  // would do.
  FailStartsForTesting(c.failing_starts);
  ServiceHandle* service = CreateService(manager_, config, nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(StartService(service));
  EXPECT_EQ(LastError(), c.error);
  EXPECT_FALSE(ServiceRunningForTesting(kService));
  CloseServiceHandle(service);
}

// An unknown image gives file-not-found, a forced failure or a refusing image gives start-failed,
// and a handle opened with an access mask other than kServiceAllAccess is refused as access
// denied.
INSTANTIATE_TEST_SUITE_P(
    Causes, ServiceStartFailureTest,
    testing::Values(StartFailure{"image_not_built_in", "system32\\drivers\\absent.sys",
                                 kServiceAllAccess, 0, false, kErrorFileNotFound},
                    StartFailure{"start_made_to_fail", "system32\\drivers\\SvcTest.sys",
                                 kServiceAllAccess, 1, false, kErrorServiceStartFailed},
                    StartFailure{"image_refuses", "system32\\drivers\\SvcTest.sys",
                                 kServiceAllAccess, 0, true, kErrorServiceStartFailed},
                    StartFailure{"no_start_access", "system32\\drivers\\SvcTest.sys", 0x0004, 0,
                                 false, kErrorAccessDenied}),
    testing_support::CaseName());

TEST_F(ServiceTest, RemovedServiceIsGoneWithItsKey) {
  CloseServiceHandle(CreateService(manager_, DriverConfig(kService), nullptr));
  ASSERT_TRUE(ServiceExistsForTesting(kService));
  // Removing the service also deletes its registry key.
  RemoveServiceForTesting(kService);
  EXPECT_FALSE(ServiceExistsForTesting(kService));
  EXPECT_FALSE(KeyExistsForTesting(kServiceKey));
}

TEST_F(ServiceTest, TagOnlyForDriversOfAGroup) {
  ServiceConfig config = DriverConfig(kService);
  config.load_order_group.clear();
  // Asking for a tag with an empty load order group is an invalid parameter, and no service is
  // created.
  EXPECT_EQ(CreateService(manager_, config, nullptr), nullptr);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace platform
