/*
 * Sends the driver's control requests over the device handle. QuerySharedBuffers alone runs
 * overlapped, waiting on a manual-reset event when the request is pending. The other calls pass no
 * overlapped structure and take the device's answer as the call returns. The shared buffers it
 * reports gate every exchange: both must exist, and each must fit at least one RecordHeader.
 */
#include "driver/control.h"

#include <cstring>

#include "driver/record_format.h"

namespace nfapi {

bool QuerySharedBuffers(platform::DeviceHandle* device, SharedBuffers* buffers) {
  platform::Event done(platform::Event::Reset::kManual, false);
  platform::Overlapped overlapped;
  overlapped.event = &done;
  uint32_t bytes = 0;
  uint64_t result = 0;
  // If the request completes at once, bytes is the size. Otherwise only a pending request is
  // waited for, blocking in OverlappedResult until it finishes.
  if (platform::DeviceControl(device, kIoctlOpen, nullptr, 0, buffers, sizeof(*buffers), &bytes,
                              &overlapped)) {
    result = bytes;
  } else if (platform::LastError() != platform::kErrorIoPending ||
             !platform::OverlappedResult(device, &overlapped, &result, true)) {
    return false;
  }
  if (result != sizeof(SharedBuffers)) return false;
  // A record header must fit each way, or nothing could ever be exchanged.
  return buffers->in_buffer != 0 && buffers->out_buffer != 0 &&
         buffers->in_size >= sizeof(RecordHeader) && buffers->out_size >= sizeof(RecordHeader);
}

bool FetchTcpLocalAddress(platform::DeviceHandle* device, ENDPOINT_ID id, uint8_t* slot) {
  struct {
    RecordHeader header;
    uint8_t address[kAddressSlotSize];
  } request{{kTcpConnected, id, kAddressSlotSize}, {}}, reply{};
  // Pins the request at 44 bytes; a change to RecordHeader or kAddressSlotSize stops compilation
  // here.
  static_assert(sizeof(request) == 44);
  uint32_t bytes = 0;
  if (!platform::DeviceControl(device, kIoctlTcpLocalAddress, &request, sizeof(request), &reply,
                               sizeof(reply), &bytes, nullptr) ||
      bytes < sizeof(reply)) {
    return false;
  }
  // Converts the reply's address in place before it is copied into the caller's slot.
  AddressFromWire(reply.address);
  std::memcpy(slot, reply.address, kAddressSlotSize);
  return true;
}

void RequestCloseTcp(platform::DeviceHandle* device, ENDPOINT_ID id) {
  uint32_t bytes = 0;
  (void)platform::DeviceControl(device, kIoctlCloseTcp, &id, sizeof(id), nullptr, 0, &bytes,
                                nullptr);
}

bool RequestSelection(platform::DeviceHandle* device, const void* change, uint32_t length) {
  uint32_t bytes = 0;
  return platform::DeviceControl(device, kIoctlSelection, change, length, nullptr, 0, &bytes,
                                 nullptr);
}

uint32_t RequestImagePath(platform::DeviceHandle* device, uint32_t process_id, void* out,
                          uint32_t out_bytes) {
  uint32_t bytes = 0;
  if (!platform::DeviceControl(device, kIoctlProcessImage, &process_id, sizeof(process_id), out,
                               out_bytes, &bytes, nullptr)) {
    return 0;
  }
  // Returns the bytes the device wrote into `out`, or 0 on failure, which cannot be told apart
  // from an empty answer.
  return bytes;
}

}  // namespace nfapi
