#include "util/number.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace util {

int32_t ParseLong32(const char* text) {
  // A 64-bit long saturates only at its own range, so clamp again to the 32-bit one.
  const long value = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

}  // namespace util
