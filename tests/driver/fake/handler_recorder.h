// A handler table for the tests: every call is counted and kept, and a test may hook any slot.
#ifndef TESTS_DRIVER_FAKE_HANDLER_RECORDER_H_
#define TESTS_DRIVER_FAKE_HANDLER_RECORDER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/nfapi.h"

namespace testing_support {

struct HandlerCall {
  std::string slot;  // the handler's name, e.g. "onTcpClosed"
  nfapi::ENDPOINT_ID id;
  std::vector<uint8_t> data;     // data bytes, or the info/request record as handed over
  std::vector<uint8_t> address;  // UDP remote address slot
  std::thread::id thread = std::this_thread::get_id();  // where the handler ran
};

// The process's recorder; its table is what startSession gets.
class HandlerRecorder {
 public:
  static HandlerRecorder& Get();

  nfapi::EventHandlers* table();
  void Reset();

  // Called before a slot is recorded, on the worker's thread; set before the session starts.
  std::function<void(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*)> on_connect_request;
  std::function<void(nfapi::ENDPOINT_ID, nfapi::UdpConnectRequest*)> on_udp_connect_request;
  std::function<void(const HandlerCall&)> on_call;

  void Record(HandlerCall call);
  std::vector<HandlerCall> Calls();
  size_t Count(const std::string& slot);
  // Waits until `slot` was called at least `count` times.
  bool WaitFor(const std::string& slot, size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `slot` was called for endpoint `id`.
  bool WaitForCall(const std::string& slot, nfapi::ENDPOINT_ID id,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HandlerCall> calls_;
};

}  // namespace testing_support

#endif  // TESTS_DRIVER_FAKE_HANDLER_RECORDER_H_
