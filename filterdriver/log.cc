/*
 * Turns string views into C strings for the log core. A warning is written only when its call
 * site's limiter grants a line, and it carries the count of lines the limiter dropped.
 */
#include "filterdriver/log.h"

#include <string>

namespace filterdriver {

void WarnLimited(doze_log_limit_t* limit, std::string_view part, std::string_view message) {
  unsigned long long dropped = 0;
  if (!doze_log_limit_take(limit, DOZE_LOG_LIMIT_BURST, &dropped)) return;
  const std::string head = "WARNING: " + std::string(part) + ": ";
  doze_log_write(head.c_str(), std::string(message).c_str(), dropped);
}

void WriteLine(std::string_view head, std::string_view message) {
  doze_log_write(std::string(head).c_str(), std::string(message).c_str(), 0);
}

}  // namespace filterdriver
