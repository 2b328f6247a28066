// Warnings of the netfilter backend on standard error, limited in rate so that a flood of odd
// packets cannot flood the terminal.
#ifndef FILTERDRIVER_NETFILTER_LOG_H_
#define FILTERDRIVER_NETFILTER_LOG_H_

#include <string>

namespace filterdriver::netfilter {

void Warn(const std::string& message);

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_LOG_H_
