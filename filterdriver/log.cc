#include "filterdriver/log.h"

#include <cstdio>

namespace filterdriver {

void WarnLimited(doze_log_limit_t* limit, std::string_view part, std::string_view message) {
  unsigned long long dropped = 0;
  if (!doze__log_limit_take(limit, DOZE_LOG_LIMIT_BURST, &dropped)) return;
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
