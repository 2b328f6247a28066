/*
 * Translates the address family fields inside record payloads between the wire values 2 and 23 and
 * the platform's AF_INET and AF_INET6, and checks the shape of a UDP datagram payload.
 * ConvertPayload picks, for each record code, where the family fields sit and applies one
 * direction's converter to each; PayloadFromWire and PayloadToWire choose the direction.
 */
#include "driver/record_format.h"

#include <sys/socket.h>

namespace nfapi {
namespace {

// The field can sit at any byte offset in a packed record, so it is copied out rather than read
// through a cast pointer.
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
    case kTcpConnected:
    case kTcpConnectRequest:
      if (length < sizeof(TcpConnInfo)) return;
      convert(payload + offsetof(TcpConnInfo, localAddress));
      convert(payload + offsetof(TcpConnInfo, remoteAddress));
      return;
    case kUdpCreated:
      if (length < sizeof(UdpConnInfo)) return;
      // This record carries a bare family field rather than an address slot; the slot converter
      // still fits because it touches only the first two bytes.
      convert(payload + offsetof(UdpConnInfo, ipFamily));
      return;
    case kUdpReceive:
    case kUdpSend:
      if (length < kAddressSlotSize) return;
      convert(payload);
      return;
    case kAddRuleHead:
    case kAddRuleTail:
      if (length < sizeof(FilterRule)) return;
      convert(payload + offsetof(FilterRule, ipFamily));
      return;
    default:
      return;
  }
}

}  // namespace

bool DatagramWellFormed(const uint8_t* payload, size_t length) {
  if (length < kUdpDatagramHeaderSize) return false;
  UdpOptions options;
  std::memcpy(&options, payload + kAddressSlotSize, sizeof(options));
  // The first check keeps this subtraction from wrapping; for a 100-byte payload the options may
  // take up to 64 bytes.
  return options.optionsLength <= length - kUdpDatagramHeaderSize;
}

uint16_t FamilyFromWire(uint16_t family) {
  if (family == kWireFamilyIpv4) return AF_INET;
  if (family == kWireFamilyIpv6) return AF_INET6;
  // Any other value, such as a rule's 0 for any family, passes through unchanged.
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

}  // namespace nfapi
