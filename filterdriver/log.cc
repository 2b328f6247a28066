#include "filterdriver/log.h"

#include "common/log.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace filterdriver {
namespace {

// The limit of each call site, made at its first line; a map keeps every entry where it is.
doze_log_limit_t* LimitOf(const std::source_location& where) {
  static std::mutex mutex;
  static std::map<std::pair<const char*, uint_least32_t>, doze_log_limit_t> limits;
  std::lock_guard lock(mutex);
  return &limits[{where.file_name(), where.line()}];
}

}  // namespace

void Warn(std::string_view part, std::string_view message, std::source_location where) {
  unsigned long long dropped = 0;
  if (!doze__log_limit_take(LimitOf(where), DOZE_LOG_LIMIT_BURST, &dropped)) return;
  const int part_len = static_cast<int>(part.size());
  const int message_len = static_cast<int>(message.size());
  if (dropped == 0) {
    std::fprintf(stderr, "WARNING: %.*s: %.*s\n", part_len, part.data(), message_len,
                 message.data());
  } else {
    std::fprintf(stderr, "WARNING: %.*s: %.*s (%llu more like it suppressed)\n", part_len,
                 part.data(), message_len, message.data(), dropped);
  }
}

}  // namespace filterdriver
