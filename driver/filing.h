// Filing the driver's records with their endpoints and event queues.
#ifndef DRIVER_FILING_H_
#define DRIVER_FILING_H_

#include <cstddef>
#include <cstdint>

namespace nfapi {

// Files the records in the first `valid` bytes of `buffer`, with the session lock held. Events
// for the injection queue wake its workers; the dispatch queue's are woken by the caller.
// Returns the number of records handled.
size_t FileRecordsLocked(const uint8_t* buffer, size_t valid);

}  // namespace nfapi

#endif  // DRIVER_FILING_H_
