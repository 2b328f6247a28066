#include "platform/version.h"

#include <atomic>

namespace platform {

namespace {

// Both halves in one word, so that a reader never sees the major of one setting with the minor
// of another.
std::atomic<uint64_t> version{uint64_t{10} << 32};

}  // namespace

Version CurrentVersion() {
  const uint64_t packed = version.load();
  return {static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
}

void SetVersionForTesting(Version value) {
  version.store(uint64_t{value.major} << 32 | value.minor);
}

}  // namespace platform
