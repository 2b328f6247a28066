// The operating-system version this layer reports. Before 6.2 the driver interface also sees to
// its driver's place in the boot order of its load-order group; tests set 6.1 to reach that path.
#ifndef PLATFORM_VERSION_H_
#define PLATFORM_VERSION_H_

#include <cstdint>

namespace platform {

struct Version {
  uint32_t major;
  uint32_t minor;
};

// The version this platform reports: 10.0 unless a test set another.
Version CurrentVersion();
void SetVersionForTesting(Version version);

}  // namespace platform

#endif  // PLATFORM_VERSION_H_
