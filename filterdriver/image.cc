/*
 * Connects the platform's table of driver images to device registration. RegisterImage files a
 * start routine under "<name>.sys" that builds a backend and a Driver, then registers the device
 * under the prefix plus the name. Each registered driver is also kept in a process-wide map by
 * name, which LoadedDriver reads under the same mutex.
 */
#include "filterdriver/image.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/device.h"
#include "platform/service.h"

namespace filterdriver {

namespace {

constexpr char kDevicePrefix[] = "Duradi";

struct Loaded {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Driver>> drivers;  // by driver name
};

Loaded& loaded() {
  static Loaded* instance = new Loaded;  // lives as long as the image table that refers to it
  return *instance;
}

bool Load(const std::string& driver_name, const BackendFactory& make_backend) {
  std::unique_ptr<Backend> backend = make_backend ? make_backend() : nullptr;
  if (!backend) return false;
  auto driver = std::make_shared<Driver>(std::move(backend));
  std::lock_guard lock(loaded().mutex);
  // The map entry is made only after registration succeeds, under the same lock. On refusal, the
  // new Driver and its backend are dropped.
  if (!platform::RegisterDevice(kDevicePrefix + driver_name, driver)) return false;
  loaded().drivers[driver_name] = std::move(driver);
  return true;
}

}  // namespace

void RegisterImage(const std::string& driver_name, BackendFactory make_backend) {
  platform::RegisterDriverImage(
      driver_name + ".sys", [driver_name, make_backend = std::move(make_backend)](
                                const std::string&) { return Load(driver_name, make_backend); });
}

void UnregisterImage(const std::string& driver_name) {
  platform::UnregisterDriverImage(driver_name + ".sys");
}

std::shared_ptr<Driver> LoadedDriver(const std::string& driver_name) {
  std::lock_guard lock(loaded().mutex);
  auto found = loaded().drivers.find(driver_name);
  return found == loaded().drivers.end() ? nullptr : found->second;
}

}  // namespace filterdriver
