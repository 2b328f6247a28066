// The dispatch job: calls the caller's handlers for one endpoint. The session lock is held
// throughout except around each handler call; after a call the endpoint is looked up again.
#include <algorithm>

#include "driver/auto_lock.h"
#include "driver/jobs.h"
#include "driver/record_writer.h"
#include "driver/session.h"
#include "driver/throttle.h"

namespace nfapi {
namespace {

// Hands the queue's elements to `call`, one at a time and without the lock, up to the bytes that
// were queued when it began, so that data arriving meanwhile waits for the next job. Null when
// the endpoint went away.
template <typename Endpoint, typename Call>
Endpoint* DeliverLocked(Session& session, EndpointTable<Endpoint>& table, Endpoint* endpoint,
                        ElementQueue Endpoint::*member, Call call) {
  // The id is kept apart because the endpoint can be forgotten while the lock is let go for the
  // handler, and it is looked up by id again after each call.
  const ENDPOINT_ID id = endpoint->id;
  // The budget is the queued byte count at entry. If a queue holds 100 bytes at start and 50 more
  // arrive during a handler, the first 100 are delivered and the 50 wait for the next job.
  uint64_t budget = (endpoint->*member).bytes;
  for (;;) {
    ElementQueue& queue = endpoint->*member;
    // A zero-length element at the head is still handed over when the budget is spent, so an empty
    // post is always delivered.
    if (queue.empty() || (budget == 0 && queue.head->header.length != 0)) return endpoint;
    QueueElement* element = queue.PopFront();
    uint64_t length = element->header.length;
    // Both counts are lowered with std::min, so they stop at zero instead of wrapping below it.
    queue.bytes -= std::min(queue.bytes, length);
    budget -= std::min(budget, length);
    {
      AutoUnlock unlock(session.lock);
      call(element);
    }
    // The element goes back to the pool only after the handler returns, with the lock held again.
    ReleaseElement(element);
    endpoint = table.Find(id);
    if (!endpoint) return nullptr;
  }
}

// Calls `call` without the lock; the endpoint again afterwards, or null when it went away.
template <typename Endpoint, typename Call>
Endpoint* CallUnlocked(Session& session, EndpointTable<Endpoint>& table, ENDPOINT_ID id,
                       Call call) {
  {
    AutoUnlock unlock(session.lock);
    call();
  }
  return table.Find(id);
}

// The connect request's reply. False when the endpoint is done with.
bool AnswerTcpConnectRequestLocked(Session& session, TcpEndpoint*& endpoint) {
  const ENDPOINT_ID id = endpoint->id;
  // The handler edits a copy outside the lock; the copy is written back only if the endpoint still
  // exists.
  TcpConnInfo info = endpoint->info;
  endpoint = CallUnlocked(session, *session.tcp, id,
                          [&] { session.handlers->onTcpConnectRequest(id, &info); });
  if (!endpoint) return false;
  endpoint->info = info;
  // A suspended reply is neither written nor acted on, and the job stops here.
  if (info.filteringFlag & NF_SUSPENDED) return false;
  (void)WriteRecord(kTcpConnectRequest, id, &info, sizeof(info));
  if (info.filteringFlag & NF_BLOCK) {
    (void)closeTcp(id);
    session.tcp->Forget(endpoint);
    return false;
  }
  // Without NF_FILTER the endpoint is forgotten here, so none of its later events reach the
  // handlers.
  if (!(info.filteringFlag & NF_FILTER)) {
    session.tcp->Forget(endpoint);
    return false;
  }
  return true;
}

// Runs in a fixed order: established, connect reply, received data, sent data, drained notices,
// resume, then close. The close comes last so that all queued data reaches the handlers before
// onTcpClosed.
void DispatchTcp(Session& session, ENDPOINT_ID id, int32_t bits) {
  AutoLock guard(session.lock);
  const EventHandlers& handlers = *session.handlers;
  EndpointTable<TcpEndpoint>& table = *session.tcp;
  TcpEndpoint* endpoint = table.Find(id);
  // Once the close is reported, later jobs of this endpoint do nothing.
  if (!endpoint || (endpoint->flags & kTcpCloseReported)) return;

  if (HasBit(bits, kTcpConnected)) {
    TcpConnInfo info = endpoint->info;
    if (!(endpoint =
              CallUnlocked(session, table, id, [&] { handlers.onTcpEstablished(id, &info); }))) {
      return;
    }
  }
  if (HasBit(bits, kTcpConnectRequest) && !AnswerTcpConnectRequestLocked(session, endpoint)) return;

  endpoint =
      DeliverLocked(session, table, endpoint, &TcpEndpoint::receive_data, [&](QueueElement* chunk) {
        handlers.onTcpReceiveData(id, reinterpret_cast<const char*>(chunk->payload()),
                                  static_cast<int>(chunk->header.length));
      });
  if (!endpoint) return;
  endpoint =
      DeliverLocked(session, table, endpoint, &TcpEndpoint::send_data, [&](QueueElement* chunk) {
        handlers.onTcpSendData(id, reinterpret_cast<const char*>(chunk->payload()),
                               static_cast<int>(chunk->header.length));
      });
  if (!endpoint) return;

  // A receive-drained notice is given once, and only while injected receive data stays below
  // kReceiveDrainedLimit. A send-drained notice, below, is given once and only when send injection
  // is empty.
  if (HasBit(bits, kTcpCanReceive) && endpoint->receive_inject.bytes < kReceiveDrainedLimit &&
      !endpoint->receive_drained_reported) {
    endpoint->receive_drained_reported = true;
    if (!(endpoint = CallUnlocked(session, table, id, [&] { handlers.onTcpReceiveDrained(id); }))) {
      return;
    }
  }
  if (HasBit(bits, kTcpCanSend) && endpoint->send_inject.empty() &&
      !endpoint->send_drained_reported) {
    endpoint->send_drained_reported = true;
    if (!(endpoint = CallUnlocked(session, table, id, [&] { handlers.onTcpSendDrained(id); }))) {
      return;
    }
  }
  // The resume check comes after the handlers have had their chance to drain and inject.
  ResumeTcpIfDrainedLocked(endpoint);

  if (HasBit(bits, kTcpClosed)) {
    // The flag is set before the lock is let go, so any job that follows stops at the check above.
    endpoint->flags |= kTcpCloseReported;
    TcpConnInfo info = endpoint->info;
    {
      AutoUnlock unlock(session.lock);
      handlers.onTcpClosed(id, &info);
    }
    // The injection job forgets the endpoint once what is queued for the driver is written.
    session.injection.Post(id, kTcpClosed);
  }
}

// The payload holds an address slot, then UdpOptions, then the data at kUdpDatagramHeaderSize plus
// optionsLength. With optionsLength 8, the data starts 8 bytes past that header size and the
// length passed is the rest. FileUdpDatagram checks this layout on its copy before queuing it.
void DeliverDatagram(void (*handler)(ENDPOINT_ID, const unsigned char*, const char*, int,
                                     UdpOptions*),
                     ENDPOINT_ID id, QueueElement* datagram) {
  uint8_t* payload = datagram->payload();
  auto* options = reinterpret_cast<UdpOptions*>(payload + kAddressSlotSize);
  size_t data_offset = kUdpDatagramHeaderSize + options->optionsLength;
  handler(id, payload, reinterpret_cast<const char*>(payload + data_offset),
          static_cast<int>(datagram->header.length - data_offset), options);
}

// Unlike TCP, the endpoint is kept whatever the flags say, and drained notices are given every
// time their bit is set.
void DispatchUdp(Session& session, ENDPOINT_ID id, int32_t bits) {
  AutoLock guard(session.lock);
  const EventHandlers& handlers = *session.handlers;
  EndpointTable<UdpEndpoint>& table = *session.udp;
  UdpEndpoint* endpoint = table.Find(id);
  if (!endpoint) return;

  if (HasBit(bits, kUdpCreated)) {
    UdpConnInfo info = endpoint->info;
    if (!(endpoint = CallUnlocked(session, table, id, [&] { handlers.onUdpOpened(id, &info); }))) {
      return;
    }
  }
  if (HasBit(bits, kUdpConnectRequest)) {
    UdpConnectRequest request = endpoint->request;
    if (!(endpoint = CallUnlocked(session, table, id,
                                  [&] { handlers.onUdpConnectRequest(id, &request); }))) {
      return;
    }
    endpoint->request = request;
    // A suspended request is kept on the endpoint but not written.
    if (!(request.filteringFlag & NF_SUSPENDED)) {
      (void)WriteRecord(kUdpConnectRequest, id, &request, sizeof(request));
    }
  }

  endpoint = DeliverLocked(
      session, table, endpoint, &UdpEndpoint::receive_data,
      [&](QueueElement* datagram) { DeliverDatagram(handlers.onUdpReceiveData, id, datagram); });
  if (!endpoint) return;
  endpoint = DeliverLocked(
      session, table, endpoint, &UdpEndpoint::send_data,
      [&](QueueElement* datagram) { DeliverDatagram(handlers.onUdpSendData, id, datagram); });
  if (!endpoint) return;

  if (HasBit(bits, kUdpCanReceive) && endpoint->receive_inject.empty()) {
    if (!(endpoint = CallUnlocked(session, table, id, [&] { handlers.onUdpReceiveDrained(id); }))) {
      return;
    }
  }
  if (HasBit(bits, kUdpCanSend) && endpoint->send_inject.empty()) {
    if (!(endpoint = CallUnlocked(session, table, id, [&] { handlers.onUdpSendDrained(id); }))) {
      return;
    }
  }
  ResumeUdpIfDrainedLocked(endpoint);

  // No close-reported flag is kept for UDP; the injection job handles the endpoint after the
  // close.
  if (HasBit(bits, kUdpClosed)) {
    UdpConnInfo info = endpoint->info;
    {
      AutoUnlock unlock(session.lock);
      handlers.onUdpClosed(id, &info);
    }
    session.injection.Post(id, kUdpClosed);
  }
}

}  // namespace

// The bits are the codes merged by the event queue for this endpoint; the job's kind picks the
// table.
void NFEvent::Execute() {
  Session& session = TheSession();
  if (kind() == kTcpEndpoint) {
    DispatchTcp(session, id(), bits());
  } else {
    DispatchUdp(session, id(), bits());
  }
}

}  // namespace nfapi
