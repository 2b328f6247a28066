#include "tests/support/dns_message.h"

#include <sstream>

namespace testing_support {

std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> msg = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    msg.push_back(static_cast<uint8_t>(label.size()));
    msg.insert(msg.end(), label.begin(), label.end());
  }
  msg.insert(msg.end(), {0, 0, 1, 0, 1});  // root, QTYPE A, QCLASS IN
  return msg;
}

std::vector<uint8_t> DnsReplyWithA(const std::vector<uint8_t>& query,
                                   const std::vector<std::array<uint8_t, 4>>& addresses) {
  std::vector<uint8_t> msg = query;
  msg[2] = 0x81;  // response, recursion desired
  msg[3] = 0x80;  // recursion available, RCODE 0
  msg[6] = static_cast<uint8_t>(addresses.size() >> 8);
  msg[7] = static_cast<uint8_t>(addresses.size());
  for (const auto& address : addresses) {
    // Owner: pointer to the question name at offset 12; A, IN, TTL 300, RDLENGTH 4.
    msg.insert(msg.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4});
    msg.insert(msg.end(), address.begin(), address.end());
  }
  return msg;
}

}  // namespace testing_support
