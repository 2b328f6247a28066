#ifndef UTIL_NUMBER_H_
#define UTIL_NUMBER_H_

#include <cstdint>

namespace util {

// Converts decimal text as the C library's long conversion does where long is 32 bits, which is
// what ids and prefix lengths are: leading blanks and a sign are accepted, conversion stops at the
// first character that is not a digit, a text without digits gives 0, and a value outside the
// 32-bit range saturates to the nearer end instead of being cut to its low bits.
[[nodiscard]] int32_t ParseLong32(const char* text);

}  // namespace util

#endif  // UTIL_NUMBER_H_
