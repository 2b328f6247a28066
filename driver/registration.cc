#include "driver/registration.h"

#include <string>

#include "driver/protocol.h"

namespace nfapi {

bool applyNetworkSettings() {
  return true;
}

platform::DeviceHandle* openDriverDevice(const char* driverName) {
  std::string path = std::string(kDevicePrefix) + std::string(driverName).substr(0, 259);
  return platform::OpenDevice(path.c_str());
}

}  // namespace nfapi
