/*
 * Implements the record queue that waits for the system's reads, and the bookkeeping around it.
 * Records go into `outbox`, and `queued_bytes` tracks their size: PushLocked refuses a record past
 * `max_queued`, while PushAlwaysLocked never refuses. Flush copies as many whole records as fit
 * into `in_buffer` and completes the single waiting read with the byte count. ResumePaused lifts
 * this device's pauses once the queue has drained to half its limit.
 */
#include "filterdriver/device_state.h"

#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "filterdriver/log.h"
#include "filterdriver/wire.h"

namespace filterdriver {

DeviceState::DeviceState(Backend& device_backend, size_t in_buffer_size, size_t max_queued_bytes)
    : backend(device_backend), max_queued(max_queued_bytes), in_buffer(in_buffer_size) {}

bool DeviceState::Started() const {
  std::lock_guard lock(mutex);
  return started;
}

bool DeviceState::PushLocked(std::vector<uint8_t> record) {
  // With `max_queued` 1000 and 900 queued, a 150-byte record (1050) is dropped while a 100-byte
  // one fits exactly. After PushAlwaysLocked has gone past the limit, every PushLocked fails until
  // reads drain the queue.
  if (queued_bytes + record.size() > max_queued) {
    FILTERDRIVER_WARN("filterdriver", "the system is not reading; a record was dropped");
    return false;
  }
  queued_bytes += record.size();
  outbox.push_back(std::move(record));
  return true;
}

void DeviceState::PushAlwaysLocked(std::vector<uint8_t> record) {
  queued_bytes += record.size();
  outbox.push_back(std::move(record));
}

bool DeviceState::ReportUdpLocked(uint64_t id, UdpEndpoint& endpoint) {
  if (endpoint.reported) return true;
  nfapi::UdpConnInfo info{};
  info.processId = endpoint.process_id;
  info.ipFamily =
      endpoint.local.ss_family == AF_INET6 ? nfapi::kWireFamilyIpv6 : nfapi::kWireFamilyIpv4;
  // On a full queue `reported` stays false, so a later call tries again.
  endpoint.reported = PushLocked(MakeRecord(nfapi::kUdpCreated, id, &info, sizeof(info)));
  return endpoint.reported;
}

void DeviceState::EraseTcpLocked(std::map<uint64_t, TcpEndpoint>::iterator endpoint) {
  // Keeps the `device_paused` count equal to the number of endpoints flagged as paused, which
  // ResumePaused relies on.
  if (endpoint->second.device_paused) --device_paused;
  tcp.erase(endpoint);
}

// The `open`, `started`, `opener`, `next_id` and `echoes_answered` fields are left as they are, so
// ids keep rising across sessions. The waiting read is dropped here without being completed.
void DeviceState::ClearLocked() {
  rules.Clear();
  tcp.clear();
  udp.clear();
  echoes.clear();
  outbox.clear();
  queued_bytes = 0;
  device_paused = 0;
  read.reset();
}

void DeviceState::Flush() {
  std::shared_ptr<platform::DeviceRequest> taken;
  uint64_t count = 0;
  {
    std::lock_guard lock(mutex);
    if (!read || outbox.empty()) return;
    // Only whole records are copied. With a 4096-byte buffer and records of 3000 and 2000 bytes,
    // only the first goes, `count` becomes 3000, and the second waits for the next read.
    while (!outbox.empty() && count + outbox.front().size() <= in_buffer.size()) {
      const std::vector<uint8_t>& record = outbox.front();
      std::memcpy(in_buffer.data() + count, record.data(), record.size());
      count += record.size();
      queued_bytes -= record.size();
      outbox.pop_front();
    }
    // Taking the read under the lock means only one caller completes it; the completion itself
    // happens after the lock is released.
    taken = std::move(read);
  }
  backend.SetReaderWaiting(false);
  taken->Complete(platform::kErrorSuccess, &count, sizeof(count), sizeof(count));
}

// Only on the system's reads: they are what empties the queue, and they come from the system's
// thread, never from inside a backend's call.
void DeviceState::ResumePaused() {
  std::vector<uint64_t> resume;
  {
    std::lock_guard lock(mutex);
    // The half-limit threshold leaves a margin: with `max_queued` 1000, pauses lift only once 500
    // bytes or fewer remain queued.
    if (device_paused == 0 || queued_bytes > max_queued / 2) return;
    for (auto& [id, endpoint] : tcp) {
      if (endpoint.device_paused) resume.push_back(id);
    }
  }
  // UpdatePause takes `pause_mutex` before `mutex`, so it is called after the lock is released. An
  // endpoint erased meanwhile is skipped by its lookup, and the lambda rechecks the flag because
  // it may have changed.
  for (const uint64_t id : resume) {
    UpdatePause(id, [this](TcpEndpoint& endpoint) {
      if (endpoint.device_paused) --device_paused;
      endpoint.device_paused = false;
    });
  }
}

}  // namespace filterdriver
