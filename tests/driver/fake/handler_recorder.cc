/*
 * Fills the recorder's handler table with lambdas, one per handler slot, each copying its
 * arguments into a HandlerCall for the single process-wide recorder. Info and request records are
 * kept as raw bytes, data buffers as byte copies, and UDP addresses as a full address slot. Record
 * runs the optional on_call hook, then appends under the mutex and wakes waiters. Each waiter
 * re-counts the kept calls until its condition holds or the timeout passes.
 */
#include "tests/driver/fake/handler_recorder.h"

#include <algorithm>

namespace testing_support {
namespace {

HandlerRecorder& R() {
  return HandlerRecorder::Get();
}

// Copies exactly sizeof(T) bytes of the record that the handler was given, so tests can compare it
// byte for byte.
template <typename T>
std::vector<uint8_t> Bytes(const T* value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(value);
  return std::vector<uint8_t>(bytes, bytes + sizeof(T));
}

// len is taken as given; a zero len yields an empty vector.
std::vector<uint8_t> Data(const char* buf, int len) {
  return std::vector<uint8_t>(buf, buf + len);
}

void Udp(const char* slot, nfapi::ENDPOINT_ID id, const unsigned char* address, const char* buf,
         int len) {
  R().Record(
      {slot, id, Data(buf, len), std::vector<uint8_t>(address, address + nfapi::kAddressSlotSize)});
}

// The lambdas are listed in the order of the EventHandlers fields, so position, not the name
// string, decides which slot each fills.
nfapi::EventHandlers handlers = {
    [] {
      R().Record({"onWorkerStart", 0, {}, {}});
    },
    [] {
      R().Record({"onWorkerStop", 0, {}, {}});
    },
    [](nfapi::ENDPOINT_ID id, nfapi::TcpConnInfo* info) {
      // The hook runs before recording and receives the live info pointer, so anything it changes
      // reaches the caller and also appears in the recorded bytes.
      if (R().on_connect_request) R().on_connect_request(id, info);
      R().Record({"onTcpConnectRequest", id, Bytes(info), {}});
    },
    [](nfapi::ENDPOINT_ID id, nfapi::TcpConnInfo* info) {
      R().Record({"onTcpEstablished", id, Bytes(info), {}});
    },
    [](nfapi::ENDPOINT_ID id, nfapi::TcpConnInfo* info) {
      R().Record({"onTcpClosed", id, Bytes(info), {}});
    },
    [](nfapi::ENDPOINT_ID id, const char* buf, int len) {
      R().Record({"onTcpReceiveData", id, Data(buf, len), {}});
    },
    [](nfapi::ENDPOINT_ID id, const char* buf, int len) {
      R().Record({"onTcpSendData", id, Data(buf, len), {}});
    },
    [](nfapi::ENDPOINT_ID id) {
      R().Record({"onTcpReceiveDrained", id, {}, {}});
    },
    [](nfapi::ENDPOINT_ID id) {
      R().Record({"onTcpSendDrained", id, {}, {}});
    },
    [](nfapi::ENDPOINT_ID id, nfapi::UdpConnInfo* info) {
      R().Record({"onUdpOpened", id, Bytes(info), {}});
    },
    [](nfapi::ENDPOINT_ID id, nfapi::UdpConnectRequest* request) {
      if (R().on_udp_connect_request) R().on_udp_connect_request(id, request);
      R().Record({"onUdpConnectRequest", id, Bytes(request), {}});
    },
    [](nfapi::ENDPOINT_ID id, nfapi::UdpConnInfo* info) {
      R().Record({"onUdpClosed", id, Bytes(info), {}});
    },
    [](nfapi::ENDPOINT_ID id, const unsigned char* address, const char* buf, int len,
       nfapi::UdpOptions*) { Udp("onUdpReceiveData", id, address, buf, len); },
    [](nfapi::ENDPOINT_ID id, const unsigned char* address, const char* buf, int len,
       nfapi::UdpOptions*) { Udp("onUdpSendData", id, address, buf, len); },
    [](nfapi::ENDPOINT_ID id) {
      R().Record({"onUdpReceiveDrained", id, {}, {}});
    },
    [](nfapi::ENDPOINT_ID id) {
      R().Record({"onUdpSendDrained", id, {}, {}});
    },
};

}  // namespace

HandlerRecorder& HandlerRecorder::Get() {
  // A function-local static is built once on first use, with initialisation that is safe across
  // threads, and lives until exit.
  static HandlerRecorder recorder;
  return recorder;
}

nfapi::EventHandlers* HandlerRecorder::table() {
  return &handlers;
}

void HandlerRecorder::Reset() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  // Hooks are cleared along with the calls, so one test's hooks never fire in the next.
  on_connect_request = nullptr;
  on_udp_connect_request = nullptr;
  on_call = nullptr;
}

void HandlerRecorder::Record(HandlerCall call) {
  // on_call runs outside the lock, on the handler's thread, before any waiter can see the call.
  if (on_call) on_call(call);
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

std::vector<HandlerCall> HandlerRecorder::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t HandlerRecorder::Count(const std::string& slot) {
  std::lock_guard lock(mutex_);
  return std::count_if(calls_.begin(), calls_.end(),
                       [&](const HandlerCall& call) { return call.slot == slot; });
}

bool HandlerRecorder::WaitFor(const std::string& slot, size_t count,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::count_if(calls_.begin(), calls_.end(), [&](const HandlerCall& call) {
             return call.slot == slot;
           }) >= static_cast<long>(count);
  });
}

bool HandlerRecorder::WaitForCall(const std::string& slot, nfapi::ENDPOINT_ID id,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const HandlerCall& call) { return call.slot == slot && call.id == id; });
  });
}

}  // namespace testing_support
