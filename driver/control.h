// Device control requests to the driver.
#ifndef DRIVER_CONTROL_H_
#define DRIVER_CONTROL_H_

#include <cstddef>
#include <cstdint>

#include "driver/protocol.h"
#include "platform/device.h"

namespace nfapi {

// Where the driver mapped the two shared buffers; false unless exactly 32 bytes come back and
// both buffers are usable.
[[nodiscard]] bool QuerySharedBuffers(platform::DeviceHandle* device, SharedBuffers* buffers);
// The local address of a TCP connection into `slot` (28 bytes, platform family); false when the
// driver has none.
[[nodiscard]] bool FetchTcpLocalAddress(platform::DeviceHandle* device, ENDPOINT_ID id,
                                        uint8_t* slot);
// Asks the driver to close the TCP connection.
void RequestCloseTcp(platform::DeviceHandle* device, ENDPOINT_ID id);
// Hands the driver one change of the selection; false when it refused it.
[[nodiscard]] bool RequestSelection(platform::DeviceHandle* device, const void* change,
                                    uint32_t length);
// The image path of a process as the driver reports it (UTF-16LE) into `out` of `out_bytes`;
// the number of bytes written, 0 on failure.
[[nodiscard]] uint32_t RequestImagePath(platform::DeviceHandle* device, uint32_t process_id,
                                        void* out, uint32_t out_bytes);

}  // namespace nfapi

#endif  // DRIVER_CONTROL_H_
