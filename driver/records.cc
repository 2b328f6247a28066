/*
 * Converts address families between wire and platform values for each record code, checks a UDP
 * datagram payload's shape, and writes records to the driver. WriteRecord places one record in the
 * shared out-buffer under write_lock, converts it there, and waits on an overlapped device write
 * until it completes or the session stops.
 */
#include "driver/records.h"

#include <sys/socket.h>

#include "driver/auto_lock.h"
#include "driver/session.h"

namespace nfapi {
namespace {

// Family fields can sit at unaligned offsets in packed records, so they are moved with memcpy.
uint16_t LoadFamily(const uint8_t* at) {
  uint16_t family;
  std::memcpy(&family, at, sizeof(family));
  return family;
}

void StoreFamily(uint8_t* at, uint16_t family) {
  std::memcpy(at, &family, sizeof(family));
}

template <typename Convert>
void ConvertPayload(uint32_t code, uint8_t* payload, size_t length, Convert convert) {
  switch (code) {
    // A TCP connection record has two address slots, local and remote, and each starts with its
    // family.
    case kTcpConnected:
    case kTcpConnectRequest:
      if (length < sizeof(TcpConnInfo)) return;
      convert(payload + offsetof(TcpConnInfo, localAddress));
      convert(payload + offsetof(TcpConnInfo, remoteAddress));
      return;
    case kUdpCreated:
      if (length < sizeof(UdpConnInfo)) return;
      convert(payload + offsetof(UdpConnInfo, ipFamily));
      return;
    case kUdpReceive:
    case kUdpSend:
      if (length < kAddressSlotSize) return;
      convert(payload);
      return;
    // Only ipFamily is converted in a rule; its 0 for any family is left as it is.
    case kAddRuleHead:
    case kAddRuleTail:
      if (length < sizeof(FilterRule)) return;
      convert(payload + offsetof(FilterRule, ipFamily));
      return;
    default:
      return;
  }
}

// Waits for the write's completion or the session's stop; a stop cancels it.
NF_STATUS FinishWrite(Session& session, platform::Overlapped* overlapped) {
  platform::Event* const events[] = {&session.write_done, &session.stop};
  uint32_t woke = platform::WaitAny(events, platform::kInfinite);
  uint64_t bytes = 0;
  // If stop fired, or is set although the write finished, the write is cancelled, its completion
  // is awaited, and FAIL is returned whatever the driver did with it.
  if (woke != platform::kWaitObject0 || session.stop.Wait(0) == platform::kWaitObject0) {
    platform::CancelIo(session.device);
    // The overlapped state lives on our stack: wait until the platform is done with it.
    (void)platform::OverlappedResult(session.device, overlapped, &bytes, true);
    return FAIL;
  }
  if (!platform::OverlappedResult(session.device, overlapped, &bytes, true)) return FAIL;
  return bytes != 0 ? SUCCESS : FAIL;
}

}  // namespace

bool DatagramWellFormed(const uint8_t* payload, size_t length) {
  if (length < kUdpDatagramHeaderSize) return false;
  UdpOptions options;
  std::memcpy(&options, payload + kAddressSlotSize, sizeof(options));
  // With length at least 36 this cannot wrap; a 50-byte payload allows options of up to 14 bytes.
  return options.optionsLength <= length - kUdpDatagramHeaderSize;
}

uint16_t FamilyFromWire(uint16_t family) {
  if (family == kWireFamilyIpv4) return AF_INET;
  if (family == kWireFamilyIpv6) return AF_INET6;
  return family;
}

uint16_t FamilyToWire(uint16_t family) {
  if (family == AF_INET) return kWireFamilyIpv4;
  if (family == AF_INET6) return kWireFamilyIpv6;
  return family;
}

void AddressFromWire(uint8_t* slot) {
  StoreFamily(slot, FamilyFromWire(LoadFamily(slot)));
}
void AddressToWire(uint8_t* slot) {
  StoreFamily(slot, FamilyToWire(LoadFamily(slot)));
}

void PayloadFromWire(uint32_t code, uint8_t* payload, size_t length) {
  ConvertPayload(code, payload, length, AddressFromWire);
}

void PayloadToWire(uint32_t code, uint8_t* payload, size_t length) {
  ConvertPayload(code, payload, length, AddressToWire);
}

NF_STATUS WriteRecord(uint32_t code, ENDPOINT_ID id, const void* payload, size_t length) {
  Session& session = TheSession();
  AutoLock guard(session.write_lock);
  uint64_t size = sizeof(RecordHeader) + length;
  // The 16 header bytes plus the payload must fit the whole out-buffer: a 4096-byte payload needs
  // an out_size of at least 4112.
  if (size > session.out_size) return session.out_buffer ? IO_ERROR : NOT_INITIALIZED;
  if (!session.device || !session.out_buffer) return NOT_INITIALIZED;

  RecordHeader header{code, id, static_cast<uint32_t>(length)};
  std::memcpy(session.out_buffer, &header, sizeof(header));
  uint8_t* out_payload = session.out_buffer + sizeof(header);
  if (length) std::memcpy(out_payload, payload, length);
  // Conversion runs on the copy in the out-buffer, so the caller's payload keeps its platform
  // families.
  PayloadToWire(code, out_payload, length);

  session.write_done.ResetEvent();
  platform::Overlapped overlapped;
  overlapped.event = &session.write_done;
  uint32_t bytes = 0;
  // Only the record's 8-byte size goes through the write call; the record itself is already in the
  // shared out-buffer.
  if (platform::WriteDevice(session.device, &size, sizeof(size), &bytes, &overlapped)) {
    return bytes != 0 ? SUCCESS : FAIL;
  }
  // Any failure other than a pending write means nothing was issued, so there is nothing to wait
  // for.
  if (platform::LastError() != platform::kErrorIoPending) return IO_ERROR;
  return FinishWrite(session, &overlapped);
}

}  // namespace nfapi
