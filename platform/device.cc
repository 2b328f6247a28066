#include "platform/device.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

// A registered name: the device and whether a handle has it open.
struct Registration {
  std::shared_ptr<Device> device;
  bool open = false;  // guarded by TableMutex()
};

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}

// Keyed by the lower-cased name. Guarded by TableMutex().
std::map<std::string, std::shared_ptr<Registration>>& Table() {
  static auto* table = new std::map<std::string, std::shared_ptr<Registration>>;
  return *table;
}

std::atomic<int> open_attempts{0};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The requests of a handle that are still pending. Requests point to it weakly, so that a driver
// completing late never touches a closed handle.
struct PendingList {
  std::mutex mutex;
  std::vector<std::shared_ptr<DeviceRequest>> requests;
};

struct DeviceHandle {
  std::shared_ptr<Registration> registration;
  std::shared_ptr<PendingList> pending;
};

// Everything that touches the caller's storage (output buffer, Overlapped, event) happens under
// `mutex` and only while `pending`, so completion and cancellation cannot both reach it.
struct DeviceRequest::Private {
  std::mutex mutex;
  std::condition_variable completed;  // for synchronous callers and waiting result queries
  bool pending = true;
  uint32_t status = kErrorIoPending;
  uint64_t bytes = 0;
  void* output = nullptr;            // the caller's, written only while pending
  Overlapped* overlapped = nullptr;  // the caller's; null for a synchronous call
  std::weak_ptr<PendingList> list;
  // The driver's work that a waiting caller may do (Offer).
  int serve_fd = -1;
  std::shared_ptr<const std::function<void()>> serve;

  // Call with `mutex` held and `pending` true.
  void FinishLocked(uint32_t final_status, uint64_t final_bytes) {
    pending = false;
    status = final_status;
    bytes = final_bytes;
    if (overlapped != nullptr) {
      overlapped->status = final_status;
      overlapped->bytes = final_bytes;
      // Set while the lock is held: once a caller can see the result it may destroy its event.
      if (overlapped->event != nullptr) overlapped->event->Set();
    }
    completed.notify_all();
  }
};

DeviceRequest::~DeviceRequest() = default;

bool DeviceRequest::Complete(uint32_t status, const void* output, size_t size, uint64_t bytes) {
  {
    std::lock_guard lock(impl->mutex);
    if (!impl->pending) return false;
    if (status == kErrorSuccess && output != nullptr && impl->output != nullptr) {
      std::memcpy(impl->output, output, std::min<size_t>(size, output_size));
    }
    // Never report more than the caller's buffer holds (or, for a write, than it gave).
    const uint64_t limit = kind == Kind::kWrite ? input.size() : output_size;
    impl->FinishLocked(status, std::min(bytes, limit));
  }
  if (auto list = impl->list.lock()) {
    std::shared_ptr<DeviceRequest> self;  // released after the lock, possibly the last reference
    std::lock_guard lock(list->mutex);
    auto it = std::find_if(list->requests.begin(), list->requests.end(),
                           [this](const auto& request) { return request.get() == this; });
    if (it != list->requests.end()) {
      self = std::move(*it);
      list->requests.erase(it);
    }
  }
  return true;
}

void DeviceRequest::Offer(int fd, std::shared_ptr<const std::function<void()>> serve) {
  std::lock_guard lock(impl->mutex);
  if (!impl->pending || impl->overlapped == nullptr) return;
  impl->serve_fd = fd;
  impl->serve = std::move(serve);
}

namespace {

bool Submit(DeviceHandle* device, DeviceRequest::Kind kind, uint32_t code, const void* in,
            uint32_t in_size, void* out, uint32_t out_size, uint32_t* bytes,
            Overlapped* overlapped) {
  if (device == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if ((in == nullptr && in_size != 0) || (out == nullptr && out_size != 0)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  auto request = std::make_shared<DeviceRequest>();
  request->kind = kind;
  request->code = code;
  if (in_size != 0) {
    const auto* data = static_cast<const uint8_t*>(in);
    request->input.assign(data, data + in_size);
  }
  request->output_size = out_size;
  request->impl = std::make_unique<DeviceRequest::Private>();
  request->impl->output = out;
  request->impl->overlapped = overlapped;
  request->impl->list = device->pending;
  if (overlapped != nullptr) {
    // As the system does when an overlapped call is made: the event is reset and the result
    // reads as pending until the operation ends.
    if (overlapped->event != nullptr) overlapped->event->ResetEvent();
    overlapped->status = kErrorIoPending;
    overlapped->bytes = 0;
    overlapped->request = request;
  }
  device->registration->device->OnRequest(request);
  // Listed for cancellation only after the device has seen it, so that OnCancel never comes
  // before OnRequest; a request completed meanwhile is not listed at all.
  {
    std::lock_guard list_lock(device->pending->mutex);
    std::lock_guard request_lock(request->impl->mutex);
    if (request->impl->pending) device->pending->requests.push_back(request);
  }

  DeviceRequest::Private& impl = *request->impl;
  std::unique_lock lock(impl.mutex);
  if (overlapped == nullptr) {
    impl.completed.wait(lock, [&] { return !impl.pending; });
  } else if (impl.pending) {
    SetLastError(kErrorIoPending);
    return false;
  }
  if (bytes != nullptr) *bytes = static_cast<uint32_t>(impl.bytes);
  if (impl.status != kErrorSuccess) {
    SetLastError(impl.status);
    return false;
  }
  return true;
}

}  // namespace

DeviceHandle* OpenDevice(const char* path) {
  open_attempts.fetch_add(1);
  const size_t prefix_length = std::strlen(kDevicePrefix);
  if (path == nullptr || std::strncmp(path, kDevicePrefix, prefix_length) != 0) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard lock(TableMutex());
    auto it = Table().find(Lower(path + prefix_length));
    if (it == Table().end()) {
      SetLastError(kErrorFileNotFound);
      return nullptr;
    }
    if (it->second->open) {
      SetLastError(kErrorAccessDenied);
      return nullptr;
    }
    registration = it->second;
    registration->open = true;
  }
  registration->device->OnOpen(CurrentProcessId());
  return new DeviceHandle{std::move(registration), std::make_shared<PendingList>()};
}

bool DeviceControl(DeviceHandle* device, uint32_t code, const void* in, uint32_t in_size, void* out,
                   uint32_t out_size, uint32_t* bytes, Overlapped* overlapped) {
  return Submit(device, DeviceRequest::Kind::kControl, code, in, in_size, out, out_size, bytes,
                overlapped);
}

bool ReadDevice(DeviceHandle* device, void* buffer, uint32_t size, uint32_t* bytes,
                Overlapped* overlapped) {
  return Submit(device, DeviceRequest::Kind::kRead, 0, nullptr, 0, buffer, size, bytes, overlapped);
}

bool WriteDevice(DeviceHandle* device, const void* buffer, uint32_t size, uint32_t* bytes,
                 Overlapped* overlapped) {
  return Submit(device, DeviceRequest::Kind::kWrite, 0, buffer, size, nullptr, 0, bytes,
                overlapped);
}

bool OverlappedResult(DeviceHandle* /*device*/, Overlapped* overlapped, uint64_t* bytes,
                      bool wait) {
  // The result lives with the request, so it stays readable after the handle was closed.
  if (overlapped == nullptr || overlapped->request == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  DeviceRequest::Private& impl = *overlapped->request->impl;
  std::unique_lock lock(impl.mutex);
  if (impl.pending) {
    if (!wait) {
      SetLastError(kErrorIoIncomplete);
      return false;
    }
    impl.completed.wait(lock, [&] { return !impl.pending; });
  }
  if (bytes != nullptr) *bytes = impl.bytes;
  if (impl.status != kErrorSuccess) {
    SetLastError(impl.status);
    return false;
  }
  return true;
}

uint32_t WaitServing(Overlapped* overlapped, std::span<Event* const> events, uint32_t timeout_ms) {
  if (overlapped == nullptr || overlapped->request == nullptr) return WaitAny(events, timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  DeviceRequest::Private& impl = *overlapped->request->impl;
  for (;;) {
    int fd = -1;
    std::shared_ptr<const std::function<void()>> serve;
    {
      std::lock_guard lock(impl.mutex);
      if (impl.pending) {
        fd = impl.serve_fd;
        serve = impl.serve;
      }
    }
    uint32_t left = timeout_ms;
    if (timeout_ms != kInfinite) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      left = static_cast<uint32_t>(std::max<int64_t>(0, remaining.count()));
    }
    if (fd < 0 || serve == nullptr) return WaitAny(events, left);
    const uint32_t woke = WaitAnyOrReadable(events, fd, left);
    if (woke != kWaitObject0 + events.size()) return woke;
    (*serve)();
    // Work that keeps coming without completing the operation does not stretch the wait.
    if (left == 0) return WaitAny(events, 0);
  }
}

int OfferedDescriptor(const Overlapped* overlapped) {
  if (overlapped == nullptr || overlapped->request == nullptr) return -1;
  DeviceRequest::Private& impl = *overlapped->request->impl;
  std::lock_guard lock(impl.mutex);
  return impl.serve_fd;
}

bool CancelIo(DeviceHandle* device) {
  if (device == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::vector<std::shared_ptr<DeviceRequest>> taken;
  {
    std::lock_guard lock(device->pending->mutex);
    taken.swap(device->pending->requests);
  }
  for (const auto& request : taken) {
    bool cancelled = false;
    {
      std::lock_guard lock(request->impl->mutex);
      if (request->impl->pending) {
        request->impl->FinishLocked(kErrorOperationAborted, 0);
        cancelled = true;
      }
    }
    // Outside the request's lock: the device may take its own locks and complete others.
    if (cancelled) device->registration->device->OnCancel(request);
  }
  return true;
}

void CloseDevice(DeviceHandle* device) {
  if (device == nullptr) return;
  (void)CancelIo(device);
  // The device hears of the close before the name can be opened again.
  device->registration->device->OnClose();
  {
    std::lock_guard lock(TableMutex());
    device->registration->open = false;
  }
  delete device;
}

bool RegisterDevice(const std::string& name, std::shared_ptr<Device> device) {
  if (device == nullptr || name.empty()) return false;
  std::lock_guard lock(TableMutex());
  auto registration = std::make_shared<Registration>();
  registration->device = std::move(device);
  return Table().emplace(Lower(name), std::move(registration)).second;
}

void UnregisterDevice(const std::string& name) {
  std::lock_guard lock(TableMutex());
  Table().erase(Lower(name));
}

int OpenDeviceAttemptsForTesting() {
  return open_attempts.load();
}

}  // namespace platform
