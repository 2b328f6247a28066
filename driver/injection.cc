#include "driver/injection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "driver/auto_lock.h"
#include "driver/jobs.h"
#include "driver/record_writer.h"
#include "driver/session.h"
#include "driver/throttle.h"

namespace nfapi {
namespace {

// UDP injection elements are rounded up to this size, so that the datagrams of every size share
// a few pool classes.
inline constexpr size_t kDatagramAlignment = 4096;

// An element the driver took leaves its queue's count and is released.
void ReleaseWritten(ElementQueue& queue, QueueElement* element) {
  queue.bytes -= std::min<uint64_t>(queue.bytes, element->header.length);
  ReleaseElement(element);
}

// Writes one element without the lock. The endpoint afterwards, or null when it went away (the
// element is then released). A failed write puts the element back at the front.
template <typename Endpoint>
Endpoint* WriteElementLocked(Session& session, EndpointTable<Endpoint>& table, ENDPOINT_ID id,
                             ElementQueue Endpoint::*member, QueueElement* element, bool* written) {
  NF_STATUS status;
  {
    AutoUnlock unlock(session.lock);
    status = WriteRecord(element->header.code, id, element->payload(), element->header.length);
  }
  Endpoint* endpoint = table.Find(id);
  if (!endpoint) {
    ReleaseElement(element);
    return nullptr;
  }
  ElementQueue& queue = endpoint->*member;
  *written = status == SUCCESS;
  if (!*written) {
    queue.PushFront(element);
    return endpoint;
  }
  ReleaseWritten(queue, element);
  return endpoint;
}

// Writes the queue's chunks up to the bytes queued when it began; when it is empty, the
// dispatch queue hears `drained_code`. Null when the endpoint went away.
TcpEndpoint* WriteTcpQueueLocked(Session& session, TcpEndpoint* endpoint,
                                 ElementQueue TcpEndpoint::*member, uint32_t drained_code) {
  const ENDPOINT_ID id = endpoint->id;
  uint64_t budget = (endpoint->*member).bytes;
  for (;;) {
    ElementQueue& queue = endpoint->*member;
    if (queue.empty() || (budget == 0 && queue.head->header.length != 0)) break;
    QueueElement* chunk = queue.PopFront();
    uint64_t length = chunk->header.length;
    bool written = false;
    endpoint = WriteElementLocked(session, *session.tcp, id, member, chunk, &written);
    if (!endpoint) return nullptr;
    if (!written) break;
    budget -= std::min(budget, length);
  }
  if ((endpoint->*member).empty()) session.dispatch.Post(id, drained_code);
  return endpoint;
}

void InjectTcp(Session& session, ENDPOINT_ID id, int32_t bits) {
  AutoLock guard(session.lock);
  if (HasBit(bits, kEcho)) (void)WriteRecord(kEcho, id, nullptr, 0);
  TcpEndpoint* endpoint = session.tcp->Find(id);
  if (!endpoint) return;
  if (HasBit(bits, kTcpCanReceive)) {
    endpoint->tick = platform::TickCount();
    endpoint = WriteTcpQueueLocked(session, endpoint, &TcpEndpoint::receive_inject, kTcpCanReceive);
    if (!endpoint) return;
  }
  if (HasBit(bits, kTcpCanSend)) {
    endpoint = WriteTcpQueueLocked(session, endpoint, &TcpEndpoint::send_inject, kTcpCanSend);
    if (!endpoint) return;
  }
  ResumeTcpIfWrittenLocked(endpoint);
  if (HasBit(bits, kTcpClosed)) session.tcp->Forget(endpoint);
}

// One datagram per event toward the application: the driver asks for the next one when it has
// delivered this one.
UdpEndpoint* WriteUdpReceiveLocked(Session& session, UdpEndpoint* endpoint) {
  const ENDPOINT_ID id = endpoint->id;
  if (endpoint->receive_inject.empty()) {
    endpoint->receive_in_flight = false;
  } else {
    bool written = false;
    endpoint = WriteElementLocked(session, *session.udp, id, &UdpEndpoint::receive_inject,
                                  endpoint->receive_inject.PopFront(), &written);
    if (!endpoint) return nullptr;
    if (written) endpoint->receive_in_flight = true;
  }
  if (endpoint->receive_inject.empty()) session.dispatch.Post(id, kUdpCanReceive);
  return endpoint;
}

UdpEndpoint* WriteUdpSendLocked(Session& session, UdpEndpoint* endpoint) {
  const ENDPOINT_ID id = endpoint->id;
  uint64_t budget = endpoint->send_inject.bytes;
  while (!endpoint->send_inject.empty() && budget > 0) {
    QueueElement* datagram = endpoint->send_inject.PopFront();
    uint64_t length = datagram->header.length;
    bool written = false;
    endpoint = WriteElementLocked(session, *session.udp, id, &UdpEndpoint::send_inject, datagram,
                                  &written);
    if (!endpoint) return nullptr;
    if (!written) break;
    budget -= std::min(budget, length);
  }
  if (endpoint->send_inject.empty()) session.dispatch.Post(id, kUdpCanSend);
  return endpoint;
}

void InjectUdp(Session& session, ENDPOINT_ID id, int32_t bits) {
  AutoLock guard(session.lock);
  UdpEndpoint* endpoint = session.udp->Find(id);
  if (!endpoint) return;
  if (HasBit(bits, kUdpCanReceive) && !(endpoint = WriteUdpReceiveLocked(session, endpoint))) {
    return;
  }
  if (HasBit(bits, kUdpCanSend) && !(endpoint = WriteUdpSendLocked(session, endpoint))) return;
  ResumeUdpIfDrainedLocked(endpoint);
  if (HasBit(bits, kUdpClosed)) session.udp->Forget(endpoint);
}

// The datagram at the front, written with the session lock held. Only the injection worker lets
// go of the lock for a write; nothing else writes for an endpoint while the worker may, so no
// datagram can overtake this one.
void WriteUdpReceiveNowLocked(Session& session, UdpEndpoint* endpoint) {
  ElementQueue& queue = endpoint->receive_inject;
  QueueElement* datagram = queue.head;
  if (WriteRecord(datagram->header.code, endpoint->id, datagram->payload(),
                  datagram->header.length) != SUCCESS) {
    return;  // it stays at the front for the next event
  }
  ReleaseWritten(queue, queue.PopFront());
  endpoint->receive_in_flight = true;
  // Not woken for: the driver's word that it delivered the datagram follows at once, and the I/O
  // thread resumes the dispatch queue after filing it, so the two events merge into one job.
  if (queue.empty()) session.dispatch.Add(endpoint->id, kUdpCanReceive);
  ResumeUdpIfDrainedLocked(endpoint);
}

size_t AddressLength(const unsigned char* address) {
  uint16_t family;
  std::memcpy(&family, address, sizeof(family));
  if (family == AF_INET) return 16;
  if (family == AF_INET6) return kAddressSlotSize;
  return 0;
}

}  // namespace

void NFEventOut::Execute() {
  Session& session = TheSession();
  if (kind() == kTcpEndpoint) {
    InjectTcp(session, id(), bits());
  } else {
    InjectUdp(session, id(), bits());
  }
}

NF_STATUS QueueTcpInjectionLocked(TcpEndpoint* endpoint, uint32_t code, const char* data,
                                  size_t length) {
  bool send = code == kTcpSend;
  if (!AppendTcpData(send ? endpoint->send_inject : endpoint->receive_inject, code, endpoint->id,
                     data, length)) {
    return FAIL;
  }
  (send ? endpoint->send_drained_reported : endpoint->receive_drained_reported) = false;
  TheSession().injection.Post(endpoint->id, send ? kTcpCanSend : kTcpCanReceive);
  return SUCCESS;
}

size_t UdpInjectionSize(size_t length, const UdpOptions* options) {
  return kUdpDatagramHeaderSize + (options ? options->optionsLength : 0) + length;
}

NF_STATUS QueueUdpInjectionLocked(UdpEndpoint* endpoint, uint32_t code,
                                  const unsigned char* remoteAddress, const char* data,
                                  size_t length, const UdpOptions* options) {
  size_t address_length = AddressLength(remoteAddress);
  if (address_length == 0) return FAIL;
  size_t size = UdpInjectionSize(length, options);
  QueueElement* datagram = NewDatagram(code, endpoint->id, size, kDatagramAlignment);
  if (!datagram) return FAIL;
  uint8_t* payload = datagram->payload();
  std::memset(payload, 0, kAddressSlotSize);
  std::memcpy(payload, remoteAddress, address_length);
  UdpOptions header = options ? *options : UdpOptions{0, 0};
  std::memcpy(payload + kAddressSlotSize, &header, sizeof(header));
  // The ancillary bytes follow the caller's options header.
  if (header.optionsLength) {
    std::memcpy(payload + kUdpDatagramHeaderSize, options + 1, header.optionsLength);
  }
  if (length) std::memcpy(payload + kUdpDatagramHeaderSize + header.optionsLength, data, length);
  datagram->header.length = static_cast<uint32_t>(size);

  Session& session = TheSession();
  bool receive = code == kUdpReceive;
  ElementQueue& queue = receive ? endpoint->receive_inject : endpoint->send_inject;
  queue.PushBack(datagram);
  queue.bytes += size;
  if (!receive) {
    session.injection.Post(endpoint->id, kUdpCanSend);
    return SUCCESS;
  }
  // While one is in flight, the driver's word that it was delivered brings the next.
  if (endpoint->receive_in_flight) return SUCCESS;
  if (session.injection.Busy(kUdpEndpoint, endpoint->id)) {
    session.injection.Post(endpoint->id, kUdpCanReceive);
  } else {
    // With no job of the endpoint about, the worker's round would only add two context switches
    // to every answer: the caller writes it.
    WriteUdpReceiveNowLocked(session, endpoint);
  }
  return SUCCESS;
}

}  // namespace nfapi
