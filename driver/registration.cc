#include "driver/registration.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/protocol.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/version.h"

namespace nfapi {

namespace {

constexpr char kTcpip6Parameters[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
constexpr char kTcpipParameters[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kGroupOrderList[] = "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList";
constexpr char kGroup[] = "PNP_TDI";
constexpr size_t kMaxPath = 260;  // the device path keeps at most kMaxPath - 1 characters
constexpr uint32_t kQueryAndSet = platform::kKeyQueryValue | platform::kKeySetValue;

// An open registry key, closed when it goes out of scope.
class ScopedKey {
 public:
  ScopedKey(const std::string& path, uint32_t access) {
    if (platform::OpenKey(path, access, &key_) != platform::kErrorSuccess) key_ = nullptr;
  }
  ~ScopedKey() {
    if (key_ != nullptr) platform::CloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  explicit operator bool() const { return key_ != nullptr; }
  platform::RegistryKey* get() const { return key_; }

 private:
  platform::RegistryKey* key_ = nullptr;
};

std::string ServiceKey(const std::string& service) {
  return kServicesKey + service;
}

bool ServiceKeyExists(const char* service) {
  return static_cast<bool>(ScopedKey(ServiceKey(service), platform::kKeyRead));
}

std::optional<uint32_t> QueryDword(platform::RegistryKey* key, const char* name) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  if (platform::QueryValue(key, name, nullptr, &value, &size) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint32_t> ServiceTag(const char* service) {
  ScopedKey key(ServiceKey(service), platform::kKeyRead);
  if (!key) return std::nullopt;
  return QueryDword(key.get(), "Tag");
}

// The PNP_TDI tags in load order: a count word and the tags. The value's size decides how many
// tags there are, as it does when the list is written; the count word is not trusted.
std::optional<std::vector<uint32_t>> ReadGroupOrder(platform::RegistryKey* key) {
  uint32_t size = 0;
  if (platform::QueryValue(key, kGroup, nullptr, nullptr, &size) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  // Four bytes to spare, as the value may change between the two reads.
  std::vector<uint8_t> buffer(size + 4);
  size = static_cast<uint32_t>(buffer.size());
  if (platform::QueryValue(key, kGroup, nullptr, buffer.data(), &size) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  std::vector<uint32_t> tags(size < 4 ? 0 : (size - 4) / 4);
  if (!tags.empty()) std::memcpy(tags.data(), buffer.data() + 4, tags.size() * 4);
  return tags;
}

// The count word follows from the value's size: s / 4 - 1, and 0 for fewer than 5 bytes.
uint32_t CountFromSize(size_t size) {
  return size < 5 ? 0 : static_cast<uint32_t>(size / 4 - 1);
}

void WriteGroupOrder(platform::RegistryKey* key, const std::vector<uint32_t>& tags) {
  std::vector<uint8_t> value(4 + tags.size() * 4);
  const uint32_t count = CountFromSize(value.size());
  std::memcpy(value.data(), &count, 4);
  if (!tags.empty()) std::memcpy(value.data() + 4, tags.data(), tags.size() * 4);
  (void)platform::SetValue(key, kGroup, platform::ValueType::kBinary, value.data(),
                           static_cast<uint32_t>(value.size()));
}

// The tag the driver loads after: Tdx's, or Tcpip's when Tdx has none. 0 means none.
uint32_t AnchorTag() {
  if (auto tdx = ServiceTag("Tdx")) return *tdx;
  return ServiceTag("Tcpip").value_or(0);
}

// Moves or inserts `tag` directly after `anchor`. False when the list is to be left as it is:
// the tag already loads before the anchor or directly after it.
bool PlaceAfterAnchor(std::vector<uint32_t>& tags, uint32_t tag, uint32_t anchor) {
  auto at = std::find(tags.begin(), tags.end(), tag);
  auto anchor_at = anchor == 0 ? tags.end() : std::find(tags.begin(), tags.end(), anchor);
  const bool has_anchor = anchor_at != tags.end();
  if (at == tags.end()) {
    tags.insert(has_anchor ? anchor_at + 1 : tags.end(), tag);
    return true;
  }
  if (!has_anchor) return true;
  if (at <= anchor_at + 1) return false;
  // The tags between the anchor and the tag's old place move one place back.
  std::rotate(anchor_at + 1, at, at + 1);
  return true;
}

// On older platforms the driver confirms with a non-zero reply that it is in its place.
bool DriverReady(platform::DeviceHandle* device) {
  uint32_t reply = 0;
  uint32_t bytes = 0;
  return platform::DeviceControl(device, kIoctlReady, nullptr, 0, &reply, sizeof(reply), &bytes,
                                 nullptr) &&
         bytes != 0;
}

bool GroupOrderMatters() {
  const platform::Version version = platform::CurrentVersion();
  return version.major < 6 || (version.major == 6 && version.minor < 2);
}

}  // namespace

NF_STATUS applyNetworkSettings() {
  if (ScopedKey tcpip6(kTcpip6Parameters, kQueryAndSet); tcpip6) {
    const uint32_t components = QueryDword(tcpip6.get(), "DisabledComponents").value_or(0);
    (void)platform::SetDwordValue(tcpip6.get(), "DisabledComponents", components | 0x8);
  }
  if (ScopedKey tcpip(kTcpipParameters, platform::kKeySetValue); tcpip) {
    (void)platform::SetDwordValue(tcpip.get(), "DisableTaskOffload", 1);
  }
  return SUCCESS;
}

platform::DeviceHandle* openDriverDevice(const char* driverName) {
  if (driverName == nullptr) return nullptr;
  const std::string path = (kDevicePrefix + std::string(driverName)).substr(0, kMaxPath - 1);
  platform::DeviceHandle* device = platform::OpenDevice(path.c_str());
  if (device == nullptr) {
    (void)installDriverService(driverName);
    device = platform::OpenDevice(path.c_str());
  }
  if (!GroupOrderMatters()) return device;
  if (device != nullptr && DriverReady(device)) return device;

  if (!ServiceKeyExists("nisdrv")) {
    if (!ServiceKeyExists("360netmon") && !ServiceKeyExists("symnets")) {
      if (ScopedKey key(ServiceKey(driverName), kQueryAndSet); key) {
        (void)platform::SetDwordValue(key.get(), "Tag", 0);
      }
      return device;
    }
  }
  std::optional<uint32_t> tag;
  {
    ScopedKey key(ServiceKey(driverName), kQueryAndSet);
    if (!key) return device;
    tag = QueryDword(key.get(), "Tag");
  }
  if (tag == 0u) placeDriverTag(driverName);
  return device;
}

int installDriverService(const char* driverName) {
  if (driverName == nullptr) return -1;
  platform::ServiceHandle* manager = platform::OpenServiceManager(platform::kManagerAllAccess);
  if (manager == nullptr) return -1;

  platform::ServiceConfig config;
  config.name = driverName;
  config.display_name = driverName;
  config.access = platform::kServiceAllAccess;
  config.type = platform::kServiceKernelDriver;
  config.start_type = platform::kServiceSystemStart;
  config.error_control = platform::kServiceErrorNormal;
  config.binary_path = "system32\\drivers\\" + std::string(driverName) + ".sys";
  config.load_order_group = kGroup;
  config.request_tag = true;
  uint32_t tag = 0;
  platform::ServiceHandle* service = platform::CreateService(manager, config, &tag);
  if (service == nullptr) {
    service = platform::OpenService(manager, driverName, platform::kServiceStart);
    if (service == nullptr) {
      platform::CloseServiceHandle(manager);
      placeDriverTag(driverName);
      return -1;
    }
  }
  const bool started = platform::StartService(service);
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
  placeDriverTag(driverName);
  return started ? 0 : -1;
}

void placeDriverTag(const char* driverName) {
  if (driverName == nullptr) return;
  ScopedKey service(ServiceKey(driverName), kQueryAndSet);
  if (!service) return;
  std::optional<uint32_t> tag = QueryDword(service.get(), "Tag");
  if (!tag) return;
  ScopedKey groups(kGroupOrderList, kQueryAndSet);
  if (!groups) return;
  std::optional<std::vector<uint32_t>> tags = ReadGroupOrder(groups.get());
  if (!tags) return;

  if (*tag == 0) {
    // Tag 0 means none, so an empty list starts at 1.
    const uint32_t largest = tags->empty() ? 0 : *std::max_element(tags->begin(), tags->end());
    tag = largest + 1;
    (void)platform::SetDwordValue(service.get(), "Tag", *tag);
  }
  if (PlaceAfterAnchor(*tags, *tag, AnchorTag())) WriteGroupOrder(groups.get(), *tags);
}

}  // namespace nfapi
