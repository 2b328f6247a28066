#include "driver/idle_check.h"

#include "driver/auto_lock.h"
#include "driver/record_writer.h"
#include "driver/session.h"

namespace nfapi {
namespace {

// Ends the stream toward the application once the driver marked the receive side ended and
// nothing of that direction is left to deliver.
bool EndReceiveSideLocked(Session& session, TcpEndpoint* endpoint, uint32_t idle) {
  if (!(endpoint->flags & kTcpReceiveEndMark) || endpoint->receive_data.bytes != 0 ||
      endpoint->receive_inject.bytes != 0 || idle <= kReceiveEndDelay) {
    return false;
  }
  if (!AppendTcpData(endpoint->receive_inject, kTcpReceive, endpoint->id, nullptr, 0)) return true;
  endpoint->flags &= ~kTcpReceiveEndMark;
  endpoint->receive_drained_reported = false;
  session.injection.Post(endpoint->id, kTcpCanReceive);
  return true;
}

void ShutDownIdleLocked(Session& session, TcpEndpoint* endpoint) {
  if (!AppendTcpData(endpoint->send_inject, kTcpSend, endpoint->id, nullptr, 0)) return;
  endpoint->send_drained_reported = false;
  endpoint->flags |= kTcpIdleShutDown;
  session.injection.Post(endpoint->id, kTcpCanSend);
  session.dispatch.Post(endpoint->id, kTcpClosed);
}

void CheckLocked(Session& session, TcpEndpoint* endpoint, uint32_t now) {
  uint32_t idle = now - endpoint->tick;
  if (endpoint->flags & kTcpIdleShutDown) return;
  if (!(endpoint->flags & kTcpEstablished) && idle >= kNeverEstablishedTimeout) {
    if (WriteRecord(kTcpNeverEstablished, endpoint->id, nullptr, 0) == SUCCESS) {
      // Marked, so that the driver hears of it once while the close is on its way.
      endpoint->flags |= kTcpIdleShutDown;
      session.dispatch.Post(endpoint->id, kTcpClosed);
    }
    return;
  }
  if (!(endpoint->info.filteringFlag & NF_FILTER)) return;
  if (EndReceiveSideLocked(session, endpoint, idle)) return;
  if (idle > kIdleTimeout) ShutDownIdleLocked(session, endpoint);
}

}  // namespace

void RunIdleCheck() {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.tcp) return;
  uint32_t now = platform::TickCount();
  if (now - session.last_idle_check < kIdleCheckInterval) return;
  session.last_idle_check = now;
  for (TcpEndpoint* endpoint = session.tcp->Oldest(); endpoint; endpoint = endpoint->newer) {
    CheckLocked(session, endpoint, now);
  }
}

}  // namespace nfapi
