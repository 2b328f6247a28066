// Warnings of the stand-in driver on standard error. A peer, an application or the network can
// repeat what they tell at will, so each call site is limited by the tunnel library's limiter (a
// few lines a second), and the next line it prints says how many it dropped.
#ifndef FILTERDRIVER_LOG_H_
#define FILTERDRIVER_LOG_H_

#include <source_location>
#include <string_view>

namespace filterdriver {

// Writes "WARNING: <part>: <message>", unless the call site has had its lines this second.
void Warn(std::string_view part, std::string_view message,
          std::source_location where = std::source_location::current());

}  // namespace filterdriver

#endif  // FILTERDRIVER_LOG_H_
