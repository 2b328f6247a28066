// Warnings of the netfilter backend, limited per call site like the rest of the stand-in
// driver's.
#ifndef FILTERDRIVER_NETFILTER_LOG_H_
#define FILTERDRIVER_NETFILTER_LOG_H_

#include <source_location>
#include <string_view>

#include "filterdriver/log.h"

namespace filterdriver::netfilter {

inline void Warn(std::string_view message,
                 std::source_location where = std::source_location::current()) {
  filterdriver::Warn("netfilter", message, where);
}

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_LOG_H_
