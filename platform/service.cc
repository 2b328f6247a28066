/*
 * Keeps the service manager's table in memory, with all state in one Manager guarded by its mutex.
 * CreateService validates a config, assigns a tag when asked, writes the service's registry key
 * and records it by lower-cased name. Handles carry only a lower-cased name and an access mask, so
 * each call finds the service again. StartService finds the start function registered for the
 * binary's file name, marks the service starting under the lock, runs the function without the
 * lock, then records it running or stopped again. Test hooks remove services, count start attempts
 * and force starts to fail.
 */
#include "platform/service.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/registry.h"
#include "platform/sync.h"

namespace platform {

namespace {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
// The manager-handle access bit that CreateService requires.
constexpr uint32_t kManagerCreateService = 0x0002;
constexpr uint32_t kServiceFileSystemDriver = 2;
constexpr uint32_t kServiceBootStart = 0;

// kStarting makes a second StartService during a start fail with kErrorServiceAlreadyRunning
// instead of running the start function twice.
enum class RunState { kStopped, kStarting, kRunning };

struct Service {
  ServiceConfig config;
  uint32_t tag = 0;
  RunState state = RunState::kStopped;
};

// Everything below is guarded by `mutex`. Driver start routines run without it, so that they
// may register devices or look at the manager themselves.
struct Manager {
  std::mutex mutex;
  std::map<std::string, Service> services;    // keyed by the lower-cased name
  std::map<std::string, DriverStart> images;  // keyed by the lower-cased file name
  // How many upcoming starts fail whatever the service; each start that reaches the check uses one
  // up.
  int failing_starts = 0;
  // Counts every start that passes the handle and access checks, failed ones included.
  int start_attempts = 0;
};

Manager& TheManager() {
  static auto* manager = new Manager;
  return *manager;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The file name that a binary path ends in ("system32\drivers\x.sys" -> "x.sys").
std::string ImageFileName(const std::string& binary_path) {
  // Either separator ends the directory part; a path with none is its own file name.
  const size_t slash = binary_path.find_last_of("\\/");
  return slash == std::string::npos ? binary_path : binary_path.substr(slash + 1);
}

bool IsDriver(uint32_t type) {
  return type == kServiceKernelDriver || type == kServiceFileSystemDriver;
}

// Tags exist only for drivers loaded early in a load-order group, as the real manager demands.
bool TagAllowed(const ServiceConfig& config) {
  return IsDriver(config.type) && !config.load_order_group.empty() &&
         (config.start_type == kServiceBootStart || config.start_type == kServiceSystemStart);
}

// One more than the largest tag in the service's group.
uint32_t NextTagLocked(const Manager& manager, const std::string& group) {
  // Groups compare case-insensitively, and untagged services hold 0: a group whose largest tag is
  // 3 yields 4, an empty group yields 1. The caller holds manager.mutex.
  uint32_t largest = 0;
  for (const auto& [name, service] : manager.services) {
    if (Lower(service.config.load_order_group) == Lower(group)) {
      largest = std::max(largest, service.tag);
    }
  }
  return largest + 1;
}

void SetText(RegistryKey* key, const std::string& name, ValueType type, const std::string& text) {
  // Stored with its terminator, as the system stores strings.
  (void)SetValue(key, name, type, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// The service's registry entry, as the real manager writes it.
void WriteServiceKey(const Service& service) {
  RegistryKey* key = nullptr;
  // kServicesKey ends in a backslash, so the name becomes a subkey; if the key cannot be made, the
  // service is still recorded, just without registry values.
  if (CreateKey(kServicesKey + service.config.name, kKeyAllAccess, &key) != kErrorSuccess) return;
  (void)SetDwordValue(key, "Type", service.config.type);
  (void)SetDwordValue(key, "Start", service.config.start_type);
  (void)SetDwordValue(key, "ErrorControl", service.config.error_control);
  SetText(key, "ImagePath", ValueType::kExpandString, service.config.binary_path);
  SetText(key, "DisplayName", ValueType::kString, service.config.display_name);
  if (!service.config.load_order_group.empty()) {
    SetText(key, "Group", ValueType::kString, service.config.load_order_group);
  }
  // Only tagged services get a Tag value.
  if (service.config.request_tag) (void)SetDwordValue(key, "Tag", service.tag);
  CloseKey(key);
}

}  // namespace

struct ServiceHandle {
  bool is_manager;
  uint32_t access;
  std::string name;  // the service's, lower-cased
};

ServiceHandle* OpenServiceManager(uint32_t access) {
  return new ServiceHandle{true, access, {}};
}

ServiceHandle* CreateService(ServiceHandle* manager, const ServiceConfig& config, uint32_t* tag) {
  if (manager == nullptr || !manager->is_manager) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if ((manager->access & kManagerCreateService) == 0) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  // A separator in the name would make WriteServiceKey create a nested key; a tag request that
  // TagAllowed rejects fails outright rather than being ignored.
  if (config.name.empty() || config.name.find_first_of("\\/") != std::string::npos ||
      (config.request_tag && !TagAllowed(config))) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  const std::string key = Lower(config.name);
  if (state.services.contains(key)) {
    SetLastError(kErrorServiceExists);
    return nullptr;
  }
  Service service{config};
  // Computed before emplace, so the new service does not count toward its own tag.
  if (config.request_tag) service.tag = NextTagLocked(state, config.load_order_group);
  WriteServiceKey(service);
  state.services.emplace(key, service);
  if (tag != nullptr && config.request_tag) *tag = service.tag;
  // The service handle gets the config's access mask, not the manager's.
  return new ServiceHandle{false, config.access, key};
}

ServiceHandle* OpenService(ServiceHandle* manager, const std::string& name, uint32_t access) {
  if (manager == nullptr || !manager->is_manager) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  const std::string key = Lower(name);
  if (!state.services.contains(key)) {
    SetLastError(kErrorServiceDoesNotExist);
    return nullptr;
  }
  return new ServiceHandle{false, access, key};
}

bool StartService(ServiceHandle* service) {
  if (service == nullptr || service->is_manager) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if ((service->access & kServiceStart) == 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  Manager& state = TheManager();
  DriverStart start;
  std::string name;
  {
    std::lock_guard lock(state.mutex);
    ++state.start_attempts;
    auto it = state.services.find(service->name);
    if (it == state.services.end()) {
      SetLastError(kErrorServiceDoesNotExist);
      return false;
    }
    if (it->second.state != RunState::kStopped) {
      SetLastError(kErrorServiceAlreadyRunning);
      return false;
    }
    // A forced failure is used up even by a service that is not a driver, and non-drivers never
    // start.
    if (state.failing_starts > 0 || !IsDriver(it->second.config.type)) {
      if (state.failing_starts > 0) --state.failing_starts;
      SetLastError(kErrorServiceStartFailed);
      return false;
    }
    // A missing image leaves the service stopped, since the state changes only after this check.
    auto image = state.images.find(Lower(ImageFileName(it->second.config.binary_path)));
    if (image == state.images.end()) {
      SetLastError(kErrorFileNotFound);
      return false;
    }
    start = image->second;
    name = it->second.config.name;
    it->second.state = RunState::kStarting;
  }
  // Runs unlocked so the start routine may register devices or call back into the manager.
  const bool started = start(name);
  {
    std::lock_guard lock(state.mutex);
    // Looked up again because the service may have been removed while the lock was released; the
    // outcome is then dropped.
    auto it = state.services.find(service->name);
    if (it != state.services.end()) {
      it->second.state = started ? RunState::kRunning : RunState::kStopped;
    }
  }
  if (!started) SetLastError(kErrorServiceStartFailed);
  return started;
}

void CloseServiceHandle(ServiceHandle* handle) {
  delete handle;
}

void RegisterDriverImage(const std::string& file_name, DriverStart start) {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  state.images[Lower(file_name)] = std::move(start);
}

void UnregisterDriverImage(const std::string& file_name) {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  state.images.erase(Lower(file_name));
}

bool ServiceExistsForTesting(const std::string& name) {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  return state.services.contains(Lower(name));
}

bool ServiceRunningForTesting(const std::string& name) {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  auto it = state.services.find(Lower(name));
  return it != state.services.end() && it->second.state == RunState::kRunning;
}

void RemoveServiceForTesting(const std::string& name) {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  auto it = state.services.find(Lower(name));
  if (it == state.services.end()) return;
  // Takes the registry lock inside the manager lock, the same order as CreateService's registry
  // writes.
  DeleteKeyForTesting(kServicesKey + it->second.config.name);
  state.services.erase(it);
}

void FailStartsForTesting(int count) {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  state.failing_starts = count;
}

int StartAttemptsForTesting() {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  return state.start_attempts;
}

void ResetServicesForTesting() {
  Manager& state = TheManager();
  std::lock_guard lock(state.mutex);
  for (const auto& [name, service] : state.services) {
    DeleteKeyForTesting(kServicesKey + service.config.name);
  }
  state.services.clear();
  // Registered driver images are kept across a reset.
  state.failing_starts = 0;
  state.start_attempts = 0;
}

}  // namespace platform
