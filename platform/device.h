// Devices named by a "\\.\Name" path: the caller opens one and sends it control requests, reads
// and writes, each complete at once or overlapped (completing later, from any thread); a driver
// registers a device under a name and completes the requests it is given. The only way the
// system's code reaches the stand-in driver.
#ifndef PLATFORM_DEVICE_H_
#define PLATFORM_DEVICE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Caller's side: open a device by its "\\.\Name" path and talk to it.

// State of one overlapped operation, in the caller's storage until the operation completed.
// `event` (the caller's, may be null) is set when it completes.
struct Overlapped {
  Event* event = nullptr;
  // Written by the platform.
  uint32_t status = 0;  // kErrorSuccess, kErrorIoPending while pending, kErrorOperationAborted...
  uint64_t bytes = 0;
  std::shared_ptr<struct DeviceRequest> request;
};

struct DeviceHandle;  // an open device

// Opens `path` ("\\.\Name") for reading and writing, exclusively, overlapped, existing only.
// Null with the last error kErrorFileNotFound when no device has that name, kErrorAccessDenied
// when it is already open.
DeviceHandle* OpenDevice(const char* path);

// The three operations return true when they completed at once (`*bytes` set when not null);
// false with the last error kErrorIoPending when `overlapped` is given and the operation goes
// on in the background; false with another last error when it failed. Without `overlapped`
// they wait for completion. Buffers stay the caller's and must live until completion.
bool DeviceControl(DeviceHandle* device, uint32_t code, const void* in, uint32_t in_size, void* out,
                   uint32_t out_size, uint32_t* bytes, Overlapped* overlapped);
bool ReadDevice(DeviceHandle* device, void* buffer, uint32_t size, uint32_t* bytes,
                Overlapped* overlapped);
bool WriteDevice(DeviceHandle* device, const void* buffer, uint32_t size, uint32_t* bytes,
                 Overlapped* overlapped);

// Waits as WaitAny does for `events` (commonly `overlapped`'s own event among them). While the
// overlapped operation is pending and its driver offers work for it (DeviceRequest::Offer), the
// calling thread does that work itself whenever it is ready: the operation then completes on
// this thread instead of waking it from another.
uint32_t WaitServing(Overlapped* overlapped, std::span<Event* const> events, uint32_t timeout_ms);

// The descriptor whose work the driver offered for the overlapped operation (see
// DeviceRequest::Offer), also once it completed; -1 when it offered none.
int OfferedDescriptor(const Overlapped* overlapped);

// The outcome of an overlapped operation: true with `*bytes` once it succeeded; false with the
// last error kErrorIoIncomplete while it is pending (and `wait` is false), or its failure
// (kErrorOperationAborted for a cancelled one).
bool OverlappedResult(DeviceHandle* device, Overlapped* overlapped, uint64_t* bytes, bool wait);

// Completes every operation of this handle that is still pending as cancelled.
bool CancelIo(DeviceHandle* device);

// Cancels what is pending and closes the handle; the device may be opened again.
void CloseDevice(DeviceHandle* device);

// ---------------------------------------------------------------------------------------------
// Driver's side: a device registered under a name, and the requests it is given.

// One request to a device. The platform owns the input (a copy) and the caller's output buffer;
// the driver completes it exactly once, now or later, from any thread, and only through
// Complete, which writes the output while the caller's buffer is still guaranteed to live.
// Completing a request that was cancelled does nothing and returns false.
struct DeviceRequest {
  enum class Kind { kControl, kRead, kWrite };

  Kind kind;
  uint32_t code;               // control code; 0 for reads and writes
  std::vector<uint8_t> input;  // control input or the data written
  uint32_t output_size;        // capacity of the caller's output (control) or read buffer

  // Copies `size` bytes (at most output_size; only on success) to the caller's output and
  // completes with `status` (kErrorSuccess or a failure) and `bytes` reported to the caller
  // (capped at output_size, or at the input's size for a write).
  bool Complete(uint32_t status, const void* output, size_t size, uint64_t bytes);
  bool Complete(uint32_t status, uint64_t bytes) { return Complete(status, nullptr, 0, bytes); }

  // While this overlapped request is pending, the thread waiting for it in WaitServing calls
  // `serve` whenever descriptor `fd` is readable, as the driver's own thread would; `serve` may
  // complete the request. It must not block, and must stay callable until the device closes.
  // Replaces an earlier offer; does nothing for a request already completed.
  void Offer(int fd, std::shared_ptr<const std::function<void()>> serve);

  // Internal to the platform.
  struct Private;
  std::unique_ptr<Private> impl;
  ~DeviceRequest();
};

// What a driver registers for a device name. Calls may come from any thread.
class Device {
 public:
  virtual ~Device() = default;
  // A process opened the device (the platform enforces exclusivity).
  virtual void OnOpen(uint32_t opener_process_id) = 0;
  // The handle was closed; every request of it has been completed or cancelled before.
  virtual void OnClose() = 0;
  // A new request; the device completes it now or keeps it and completes it later.
  virtual void OnRequest(std::shared_ptr<DeviceRequest> request) = 0;
  // `request` was cancelled by its caller and is already completed as cancelled: forget it.
  // Comes only after OnRequest for that request, and never for a request already completed.
  virtual void OnCancel(const std::shared_ptr<DeviceRequest>& request) = 0;
};

// Registers `device` under `name` (without the "\\.\" prefix, compared case-insensitively).
// False when the name is taken.
bool RegisterDevice(const std::string& name, std::shared_ptr<Device> device);
// Removes the name; an open handle keeps working until closed.
void UnregisterDevice(const std::string& name);

// How often OpenDevice was called, successful or not, since the process started.
int OpenDeviceAttemptsForTesting();

}  // namespace platform

#endif  // PLATFORM_DEVICE_H_
