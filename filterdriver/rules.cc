/*
 * Holds the filtering rules in a deque, added at the head or tail up to kMaxRules. Match turns the
 * remote address into a wire family and its raw bytes, then walks the rules in order and returns
 * the filteringFlag of the first that matches. Only IPv4 and IPv6 addresses can match.
 */
#include "filterdriver/rules.h"

#include <netinet/in.h>

#include <cstring>

namespace filterdriver {

namespace {

bool Matches(const nfapi::FilterRule& rule, int protocol, uint16_t wire_family,
             const uint8_t* address, size_t address_size) {
  // A protocol or family of 0 matches any.
  if (rule.protocol != 0 && rule.protocol != protocol) return false;
  if (rule.ipFamily != 0 && rule.ipFamily != wire_family) return false;
  for (size_t i = 0; i < address_size; ++i) {
    const uint8_t mask = rule.remoteIpAddressMask[i];
    if ((address[i] & mask) != (rule.remoteIpAddress[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool RuleTable::Add(const nfapi::FilterRule& rule, bool at_head) {
  if (rules_.size() >= kMaxRules) return false;
  if (at_head) {
    rules_.push_front(rule);
  } else {
    rules_.push_back(rule);
  }
  return true;
}

uint32_t RuleTable::Match(int protocol, const sockaddr* remote) const {
  uint16_t wire_family;
  const uint8_t* address;
  size_t address_size;
  if (remote->sa_family == AF_INET) {
    wire_family = nfapi::kWireFamilyIpv4;
    address =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(remote)->sin_addr);
    address_size = 4;
  } else if (remote->sa_family == AF_INET6) {
    wire_family = nfapi::kWireFamilyIpv6;
    address = reinterpret_cast<const sockaddr_in6*>(remote)->sin6_addr.s6_addr;
    address_size = 16;
  } else {
    // Other address families always pass unseen.
    return 0;
  }
  for (const nfapi::FilterRule& rule : rules_) {
    if (Matches(rule, protocol, wire_family, address, address_size)) return rule.filteringFlag;
  }
  return 0;
}

}  // namespace filterdriver
