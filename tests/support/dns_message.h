#ifndef TESTS_SUPPORT_DNS_MESSAGE_H_
#define TESTS_SUPPORT_DNS_MESSAGE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A standard query for the A records of `name` (dot-separated, no trailing dot).
std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name);

// The reply to `query`: its header and question, RCODE 0, one A answer per address, each naming
// the question by a compression pointer.
std::vector<uint8_t> DnsReplyWithA(const std::vector<uint8_t>& query,
                                   const std::vector<std::array<uint8_t, 4>>& addresses);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_DNS_MESSAGE_H_
