#include "driver/filing.h"

#include <cstring>

#include "driver/control.h"
#include "driver/record_format.h"
#include "driver/record_writer.h"
#include "driver/session.h"
#include "driver/throttle.h"
#include "platform/sync.h"

namespace nfapi {
namespace {

void FileTcpInfo(Session& session, const RecordView& record) {
  if (record.length < sizeof(TcpConnInfo)) return;
  bool created = false;
  TcpEndpoint* endpoint = session.tcp->FindOrCreate(record.id, &created);
  if (!endpoint) return;
  std::memcpy(&endpoint->info, record.payload, sizeof(TcpConnInfo));
  PayloadFromWire(record.code, reinterpret_cast<uint8_t*>(&endpoint->info), sizeof(TcpConnInfo));
  if (created) endpoint->tick = platform::TickCount();
  if (record.code == kTcpConnected) {
    (void)FetchTcpLocalAddress(session.device, record.id, endpoint->info.localAddress);
    endpoint->flags |= kTcpEstablished;
  }
  session.dispatch.Add(record.id, record.code);
}

template <typename Endpoint>
void FileClose(Endpoint* endpoint, Session& session, const RecordView& record) {
  if (!endpoint) return;
  if (record.length >= sizeof(endpoint->close_payload)) {
    std::memcpy(endpoint->close_payload, record.payload, sizeof(endpoint->close_payload));
  }
  session.dispatch.Add(record.id, record.code);
}

void FileTcpData(Session& session, const RecordView& record) {
  TcpEndpoint* endpoint = session.tcp->Find(record.id);
  if (!endpoint) return;  // data of a connection we never saw has no one to go to
  bool send = record.code == kTcpSend;
  ElementQueue& queue = send ? endpoint->send_data : endpoint->receive_data;
  // Without memory the data is lost; the endpoint stays.
  if (!AppendTcpData(queue, record.code, record.id, record.payload, record.length)) return;
  endpoint->tick = platform::TickCount();
  ThrottleTcpLocked(endpoint, send);
  session.dispatch.Add(record.id, record.code);
}

void FileUdpInfo(Session& session, const RecordView& record) {
  if (record.length < sizeof(UdpConnInfo)) return;
  UdpEndpoint* endpoint = session.udp->FindOrCreate(record.id);
  if (!endpoint) return;
  std::memcpy(&endpoint->info, record.payload, sizeof(UdpConnInfo));
  PayloadFromWire(record.code, reinterpret_cast<uint8_t*>(&endpoint->info), sizeof(UdpConnInfo));
  session.dispatch.Add(record.id, record.code);
}

void FileUdpDatagram(Session& session, const RecordView& record) {
  QueueElement* element = NewDatagram(record.code, record.id, record.length);
  if (!element) return;
  std::memcpy(element->payload(), record.payload, record.length);
  // The copy is checked, not the driver's buffer: the handlers read the options length from it.
  if (!DatagramWellFormed(element->payload(), record.length)) {
    ReleaseElement(element);
    return;
  }
  element->header.length = record.length;
  PayloadFromWire(record.code, element->payload(), record.length);

  bool created = false;
  UdpEndpoint* endpoint = session.udp->FindOrCreate(record.id, &created);
  if (!endpoint) {
    ReleaseElement(element);
    return;
  }
  if (created) {
    // A socket the driver did not announce: all we know is its family.
    std::memcpy(&endpoint->info.ipFamily, element->payload(), sizeof(endpoint->info.ipFamily));
  }
  ElementQueue& queue = record.code == kUdpSend ? endpoint->send_data : endpoint->receive_data;
  queue.PushBack(element);
  queue.bytes += record.length;
  ThrottleUdpLocked(endpoint);
  session.dispatch.Add(record.id, record.code);
}

void FileUdpConnectRequest(Session& session, const RecordView& record) {
  if (record.length < sizeof(UdpConnectRequest)) return;
  // Made when missing, so that the driver's request is answered in any case.
  UdpEndpoint* endpoint = session.udp->FindOrCreate(record.id);
  if (!endpoint) return;
  std::memcpy(&endpoint->request, record.payload, sizeof(UdpConnectRequest));
  session.dispatch.Add(record.id, record.code);
}

// The driver delivered the datagram in flight. With none queued behind it and no injection job
// of the endpoint about, that job would only clear the flag and tell the dispatch queue: done
// here, which spares the injection worker a wake-up per answer.
void FileUdpDelivered(Session& session, const RecordView& record) {
  UdpEndpoint* endpoint = session.udp->Find(record.id);
  if (!endpoint || !endpoint->receive_inject.empty() ||
      session.injection.Busy(kUdpEndpoint, record.id)) {
    session.injection.Post(record.id, record.code);
    return;
  }
  endpoint->receive_in_flight = false;
  session.dispatch.Add(record.id, record.code);
  ResumeUdpIfDrainedLocked(endpoint);
}

void EchoIpPacket(const RecordView& record) {
  if (record.length < kIpPacketOptionsSize) return;
  if (record.payload[18] & 1) return;
  (void)WriteRecord(record.code, record.id, record.payload, record.length);
}

void FileRecord(Session& session, const RecordView& record) {
  switch (record.code) {
    case kTcpConnected:
    case kTcpConnectRequest:
      FileTcpInfo(session, record);
      break;
    case kTcpClosed:
      FileClose(session.tcp->Find(record.id), session, record);
      break;
    case kTcpReceive:
    case kTcpSend:
      FileTcpData(session, record);
      break;
    case kUdpCanReceive:
      FileUdpDelivered(session, record);
      break;
    case kTcpCanReceive:
    case kTcpCanSend:
    case kUdpCanSend:
    case kEcho:
      session.injection.Post(record.id, record.code);
      break;
    case kUdpCreated:
      FileUdpInfo(session, record);
      break;
    case kUdpClosed:
      FileClose(session.udp->Find(record.id), session, record);
      break;
    case kUdpReceive:
    case kUdpSend:
      FileUdpDatagram(session, record);
      break;
    case kUdpConnectRequest:
      FileUdpConnectRequest(session, record);
      break;
    case kTcpReceiveEnd:
      if (TcpEndpoint* endpoint = session.tcp->Find(record.id))
        endpoint->flags |= kTcpReceiveEndMark;
      break;
    case kIpPacket4:
    case kIpPacket6:
      EchoIpPacket(record);
      break;
    default:
      break;
  }
}

}  // namespace

size_t FileRecordsLocked(const uint8_t* buffer, size_t valid) {
  Session& session = TheSession();
  return ParseRecords(buffer, valid,
                      [&session](const RecordView& record) { FileRecord(session, record); });
}

}  // namespace nfapi
