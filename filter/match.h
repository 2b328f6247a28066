#ifndef FILTER_MATCH_H_
#define FILTER_MATCH_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "filter/filter.h"

namespace filter {

// True when the connection meets every condition of the filter: its name list holds
// `lower_name` (already lower-cased), its port list holds `port` (network byte order) and one of
// its ranges contains `address`. An empty list places no condition.
bool Matches(const Process& process, std::string_view lower_name, uint16_t port,
             std::span<const uint8_t> address);

// True when one stored domain is empty or ends `lower_name` (already lower-cased). The test has
// no label boundary: "b.c" selects "a.b.c" and "ab.c" alike. A filter without domains matches
// nothing.
bool Matches(const Dns& dns, std::string_view lower_name);

}  // namespace filter

#endif  // FILTER_MATCH_H_
