// Lines of the stand-in driver on standard error, through the log core (doze/log.h), which it
// links alone, without the tunnel library. Warnings come from what a peer, an application or the
// network can repeat at will, so each call site is limited by the core's limiter (a few lines a
// second), and the next line it prints says how many it dropped. What a run says once (why it
// cannot start, how it attributes processes) is written as it is.
#ifndef FILTERDRIVER_LOG_H_
#define FILTERDRIVER_LOG_H_

#include <string_view>

#include "doze/log.h"

namespace filterdriver {

// Writes "WARNING: <part>: <message>", unless `limit` has had its lines this second.
void WarnLimited(doze_log_limit_t* limit, std::string_view part, std::string_view message);

// Writes "<head><message>" as one line.
void WriteLine(std::string_view head, std::string_view message);

}  // namespace filterdriver

// A warning with the budget of its own call site.
#define FILTERDRIVER_WARN(part, message)                                  \
  do {                                                                    \
    static doze_log_limit_t filterdriver_site_limit;                      \
    ::filterdriver::WarnLimited(&filterdriver_site_limit, part, message); \
  } while (0)

#endif  // FILTERDRIVER_LOG_H_
