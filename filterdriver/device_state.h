// What the stand-in driver's three directions share: the device requests (driver.cc), the
// system's answers (system_answers.cc) and the backend's events (presenter.cc) all act on the
// rules, the endpoints and the records queued for the system, under one lock, and hand the
// records to the read that waits for them.
#ifndef FILTERDRIVER_DEVICE_STATE_H_
#define FILTERDRIVER_DEVICE_STATE_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "filterdriver/backend.h"
#include "filterdriver/rules.h"
#include "platform/device.h"

namespace filterdriver {

struct TcpEndpoint {
  Flow flow;              // the remote is where the answer sent it
  uint32_t flags = 0;     // as the system answered
  bool answered = false;  // let go with `keep`
  bool established = false;
  bool suspended = false;      // by the system
  bool device_paused = false;  // by this device, while its queue is full
};

struct UdpEndpoint {
  uint32_t process_id;
  sockaddr_storage local;
  bool opener = false;    // the opener's own socket: never presented
  bool reported = false;  // its creation record was sent
  bool suspended = false;
  std::deque<std::vector<uint8_t>> held;  // presented while suspended
};

struct DeviceState {
  // `device_backend` outlives the state.
  DeviceState(Backend& device_backend, size_t in_buffer_size, size_t max_queued_bytes);
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  bool Started() const;
  // With `mutex` held: queue a record for the system; false when the queue is full.
  bool PushLocked(std::vector<uint8_t> record);
  // With `mutex` held: queue a record of a kept connection, full queue or not: its stream and
  // its state changes must not go missing. Its reading is paused instead.
  void PushAlwaysLocked(std::vector<uint8_t> record);
  // With `mutex` held: reports the socket's creation unless it was; false when it cannot be.
  bool ReportUdpLocked(uint64_t id, UdpEndpoint& endpoint);
  // With `mutex` held: forgets a connection.
  void EraseTcpLocked(std::map<uint64_t, TcpEndpoint>::iterator endpoint);
  // With `mutex` held: forgets everything of the session that ended.
  void ClearLocked();
  // Hands waiting records to a waiting read, if both exist. Called from backend events too, so
  // it never calls the backend but to say that no reader waits any more.
  void Flush();
  // Resumes the connections this device paused once its queue has room again.
  void ResumePaused();
  // Tells the backend whether to read the connection, after `change` has updated its state
  // under `mutex`. Serialised, so that the backend sees the changes in their order.
  template <typename Change>
  void UpdatePause(uint64_t id, Change change);

  Backend& backend;
  const size_t max_queued;
  std::vector<uint8_t> in_buffer;

  std::mutex pause_mutex;  // taken before `mutex`, held across Backend::PauseTcp
  mutable std::mutex mutex;
  bool open = false;                        // guarded by mutex
  bool started = false;                     // the backend runs; guarded by mutex
  uint32_t opener = 0;                      // guarded by mutex
  uint64_t next_id = 1;                     // guarded by mutex
  RuleTable rules;                          // guarded by mutex
  std::map<uint64_t, TcpEndpoint> tcp;      // guarded by mutex
  std::map<uint64_t, UdpEndpoint> udp;      // guarded by mutex
  std::set<uint64_t> echoes;                // unanswered; guarded by mutex
  uint64_t echoes_answered = 0;             // guarded by mutex
  std::deque<std::vector<uint8_t>> outbox;  // guarded by mutex
  size_t queued_bytes = 0;                  // outbox and held; guarded by mutex
  size_t device_paused = 0;  // connections paused while the queue is full; guarded by mutex
  std::shared_ptr<platform::DeviceRequest> read;  // the waiting read; guarded by mutex
};

template <typename Change>
void DeviceState::UpdatePause(uint64_t id, Change change) {
  std::lock_guard order(pause_mutex);
  bool paused;
  {
    std::lock_guard lock(mutex);
    auto endpoint = tcp.find(id);
    if (endpoint == tcp.end()) return;
    change(endpoint->second);
    paused = endpoint->second.suspended || endpoint->second.device_paused;
  }
  backend.PauseTcp(id, paused);
}

}  // namespace filterdriver

#endif  // FILTERDRIVER_DEVICE_STATE_H_
