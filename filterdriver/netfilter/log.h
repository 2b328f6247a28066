// Warnings of the netfilter backend, limited per call site like the rest of the stand-in
// driver's.
#ifndef FILTERDRIVER_NETFILTER_LOG_H_
#define FILTERDRIVER_NETFILTER_LOG_H_

#include "filterdriver/log.h"

#define NETFILTER_WARN(message) FILTERDRIVER_WARN("netfilter", message)

#endif  // FILTERDRIVER_NETFILTER_LOG_H_
