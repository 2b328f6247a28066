#ifndef TESTS_SUPPORT_LIVE_HEAP_H_
#define TESTS_SUPPORT_LIVE_HEAP_H_

#include <malloc.h>

#include <cstddef>

// Provided by the sanitizer runtimes, whose allocator replaces the C library's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace testing_support {

// Bytes the process holds allocated now: the sanitizer allocator's count when one runs (what it
// keeps in quarantine is not counted), the C library's otherwise.
inline size_t LiveHeapBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LIVE_HEAP_H_
