// Records from the system to the driver, through the session's out-buffer.
#ifndef DRIVER_RECORD_WRITER_H_
#define DRIVER_RECORD_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "driver/nfapi.h"
#include "driver/protocol.h"

namespace nfapi {

// Sends one record through the out-buffer, one writer at a time: IO_ERROR when it cannot fit or
// cannot be issued, NOT_INITIALIZED without a device, FAIL when the session stops meanwhile or
// the driver refuses it (a zero byte count).
NF_STATUS WriteRecord(uint32_t code, ENDPOINT_ID id, const void* payload, size_t length);

}  // namespace nfapi

#endif  // DRIVER_RECORD_WRITER_H_
