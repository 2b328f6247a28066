// Lines of the netfilter backend: warnings limited per call site like the rest of the stand-in
// driver's, and the few lines a run says once.
#ifndef FILTERDRIVER_NETFILTER_LOG_H_
#define FILTERDRIVER_NETFILTER_LOG_H_

#include <string_view>

#include "filterdriver/log.h"

#define NETFILTER_WARN(message) FILTERDRIVER_WARN("netfilter", message)

namespace filterdriver::netfilter {

// Why the backend cannot run: "ERROR: netfilter: <message>".
inline void LogError(std::string_view message) {
  WriteLine("ERROR: netfilter: ", message);
}

// How this run intercepts (its mode, how it names processes): "netfilter: <message>".
inline void LogNote(std::string_view message) {
  WriteLine("netfilter: ", message);
}

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_LOG_H_
