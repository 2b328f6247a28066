#ifndef TESTS_SUPPORT_PRIVATE_NETWORK_H_
#define TESTS_SUPPORT_PRIVATE_NETWORK_H_

#include <string>
#include <vector>

namespace testing_support {

// Moves the calling thread, and every thread and process it starts afterwards, into a network
// namespace of its own: loopback up, and each of `addresses` (IPv4 or IPv6 text) added to it, so
// that traffic to them never leaves the namespace. Call before any other thread exists. False
// with the reason in `why` when it is not permitted (it needs CAP_SYS_ADMIN) or a step failed.
bool EnterPrivateNetwork(const std::vector<std::string>& addresses, std::string* why);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PRIVATE_NETWORK_H_
