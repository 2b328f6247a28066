/*
 * Each entry point compares the four queue byte counts through one helper and sends its record
 * through another.
 */
#include "driver/throttle.h"

#include "driver/record_writer.h"

namespace nfapi {
namespace {

template <typename Endpoint>
void SetSuspendedLocked(Endpoint* endpoint, bool suspended, uint32_t suspend_code,
                        uint32_t resume_code) {
  // An unchanged state returns here, so repeated checks write no record.
  if (endpoint->suspended == suspended) return;
  // A failed write leaves the flag unchanged, so the next check sends the record again.
  if (WriteRecord(suspended ? suspend_code : resume_code, endpoint->id, nullptr, 0) == SUCCESS) {
    endpoint->suspended = suspended;
  }
}

template <typename Endpoint>
bool AllWithin(const Endpoint* endpoint, uint64_t limit) {
  return endpoint->receive_data.bytes <= limit && endpoint->send_data.bytes <= limit &&
         endpoint->receive_inject.bytes <= limit && endpoint->send_inject.bytes <= limit;
}

}  // namespace

void ThrottleTcpLocked(TcpEndpoint* endpoint, bool send_data_arrived) {
  // Subtracting one makes any queue of at least the limit count as over: with a limit of 100, 100
  // bytes suspends, while a resume check at 100 still passes.
  bool over = !AllWithin(endpoint, kQueueLimit - 1) ||
              (send_data_arrived && endpoint->send_data.bytes > kTcpSendDataLimit - 1);
  if (over) SetSuspendedLocked(endpoint, true, kTcpSuspend, kTcpResume);
}

void ThrottleUdpLocked(UdpEndpoint* endpoint) {
  if (!AllWithin(endpoint, kQueueLimit - 1)) {
    SetSuspendedLocked(endpoint, true, kUdpSuspend, kUdpResume);
  }
}

void ResumeTcpIfDrainedLocked(TcpEndpoint* endpoint) {
  if (AllWithin(endpoint, kQueueLimit))
    SetSuspendedLocked(endpoint, false, kTcpSuspend, kTcpResume);
}

void ResumeUdpIfDrainedLocked(UdpEndpoint* endpoint) {
  if (AllWithin(endpoint, kQueueLimit))
    SetSuspendedLocked(endpoint, false, kUdpSuspend, kUdpResume);
}

void ResumeTcpIfWrittenLocked(TcpEndpoint* endpoint) {
  if (AllWithin(endpoint, kQueueLimit) && endpoint->send_data.bytes <= kTcpSendDataLimit) {
    SetSuspendedLocked(endpoint, false, kTcpSuspend, kTcpResume);
  }
}

}  // namespace nfapi
