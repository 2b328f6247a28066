#ifndef FILTER_LEARNING_H_
#define FILTER_LEARNING_H_

#include <cstdint>
#include <string_view>

#include "filter/store.h"
#include "util/address.h"

namespace filter {

// Learns the address of one A or AAAA answer that came back through the tunnel, so that the
// connections following a look-up of a selected domain are selected too: when `question` matches
// a domain wrapper and no name-less, port-less process wrapper already matches `address`, a
// process wrapper for that one address, with the domain filter's action and target, is appended
// to `store`. `address` carries port 0, as records have no port. Type, class and time to live are
// not used: learned wrappers stay until the store is cleared. Takes the store's lock itself, so
// it must not run inside a query's handler.
void OnDnsRecord(Store& store, std::string_view question, std::string_view record_name,
                 uint16_t type, uint16_t record_class, uint32_t ttl, const util::Address& address);

}  // namespace filter

#endif  // FILTER_LEARNING_H_
