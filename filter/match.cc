#include "filter/match.h"

#include <algorithm>

namespace filter {
namespace {

// Whether an owned-entry list is empty or has an entry for which `accepts` holds.
template <typename List, typename Predicate>
bool EmptyOrAny(const List& list, Predicate accepts) {
  return list.empty() ||
         std::any_of(list.begin(), list.end(), [&](const auto& entry) { return accepts(*entry); });
}

}  // namespace

bool Matches(const Process& process, std::string_view lower_name, uint16_t port,
             std::span<const uint8_t> address) {
  // Cheapest first; a failing condition ends the evaluation.
  return EmptyOrAny(process.Names(), [&](const std::string& name) { return name == lower_name; }) &&
         EmptyOrAny(process.Ports(), [&](uint16_t stored) { return stored == port; }) &&
         EmptyOrAny(process.Cidrs(), [&](const Cidr& range) { return range.Contains(address); });
}

bool Matches(const Dns& dns, std::string_view lower_name) {
  const auto& domains = dns.Domains();
  return std::any_of(domains.begin(), domains.end(),
                     [&](const auto& domain) { return lower_name.ends_with(*domain); });
}

}  // namespace filter
