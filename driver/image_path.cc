// The drive-letter image path of a process, from the device-form path the driver reports.
#include <algorithm>
#include <string>
#include <vector>

#include "driver/auto_lock.h"
#include "driver/control.h"
#include "driver/image_names.h"
#include "driver/nfapi.h"
#include "driver/session.h"

namespace nfapi {
namespace {

inline constexpr uint32_t kMinCapacity = 260;
// The longest path the platform has; a larger buffer only gets this much asked for.
inline constexpr uint32_t kMaxPathCharacters = 32768;

// The driver's UTF-16LE text up to its first null, as wide characters. A lone surrogate becomes
// U+FFFD rather than a code point that is not one.
std::wstring FromUtf16(const char16_t* text, size_t length) {
  std::wstring wide;
  wide.reserve(length);
  for (size_t i = 0; i < length && text[i] != 0; ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    wide.push_back(static_cast<wchar_t>(unit));
  }
  return wide;
}

}  // namespace

bool processImagePath(uint32_t processId, wchar_t* buffer, uint32_t capacity) {
  if (!buffer || capacity < kMinCapacity) {
    platform::SetLastError(platform::kErrorNotEnoughMemory);
    return false;
  }
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.device) return false;
  std::vector<char16_t> reply(std::min(capacity, kMaxPathCharacters));
  uint32_t bytes = RequestImagePath(session.device, processId, reply.data(),
                                    static_cast<uint32_t>(reply.size() * sizeof(char16_t)));
  if (bytes == 0) return false;
  // A reply that fills the buffer without a terminator may have been cut short.
  size_t units = bytes / sizeof(char16_t);
  if (units >= reply.size() && std::find(reply.begin(), reply.end(), u'\0') == reply.end()) {
    return false;
  }
  std::wstring path = TranslateDevicePath(FromUtf16(reply.data(), units));
  if (path.empty() || path.size() >= capacity) return false;
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = L'\0';
  return true;
}

}  // namespace nfapi
