/*
 * Converts between platform socket addresses and the wire's address slots, and builds records as a
 * header followed by the payload in one vector. It also turns an absolute UTF-8 path into the
 * device's UTF-16LE path form. A slot keeps the platform structure's bytes but replaces the first
 * two with the wire family, low byte first. Path conversion checks the UTF-8 code point by code
 * point, so a path either converts whole or yields nothing.
 */
#include "filterdriver/wire.h"

#include <netinet/in.h>

#include <cstring>

namespace filterdriver {

namespace {

// Low byte first, whatever the host order.
void PutU16(std::vector<uint8_t>& out, uint16_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

// Appends `code_point` as UTF-16LE.
void PutUtf16(std::vector<uint8_t>& out, uint32_t code_point) {
  if (code_point < 0x10000) {
    PutU16(out, static_cast<uint16_t>(code_point));
    return;
  }
  // Above the basic plane the value becomes a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D
  // then 0xDE00.
  code_point -= 0x10000;
  PutU16(out, static_cast<uint16_t>(0xD800 + (code_point >> 10)));
  PutU16(out, static_cast<uint16_t>(0xDC00 + (code_point & 0x3FF)));
}

// Decodes one UTF-8 sequence at `text[*pos]`; nothing for a malformed, overlong or surrogate one.
std::optional<uint32_t> NextCodePoint(const std::string& text, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(*pos);
  size_t extra;
  uint32_t value;
  if (lead < 0x80) {
    extra = 0;
    value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the string is rejected before any continuation byte is read.
  if (*pos + extra >= text.size()) return std::nullopt;
  for (size_t i = 1; i <= extra; ++i) {
    const uint8_t next = byte(*pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by continuation count, these reject overlong forms: C0 80 decodes to 0, below 0x80, so
  // it is refused.
  static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  *pos += extra + 1;
  return value;
}

}  // namespace

bool ToWireAddress(const sockaddr* addr, uint8_t slot[nfapi::kAddressSlotSize]) {
  // Zeroing first leaves the unused tail of the slot zero after an IPv4 copy.
  std::memset(slot, 0, nfapi::kAddressSlotSize);
  uint16_t family;
  if (addr->sa_family == AF_INET) {
    std::memcpy(slot, addr, sizeof(sockaddr_in));
    family = nfapi::kWireFamilyIpv4;
  } else if (addr->sa_family == AF_INET6) {
    std::memcpy(slot, addr, sizeof(sockaddr_in6));
    family = nfapi::kWireFamilyIpv6;
  } else {
    return false;
  }
  // The wire family overwrites the first two bytes of the copied structure.
  slot[0] = static_cast<uint8_t>(family & 0xFF);
  slot[1] = static_cast<uint8_t>(family >> 8);
  return true;
}

std::optional<sockaddr_storage> FromWireAddress(const uint8_t slot[nfapi::kAddressSlotSize]) {
  const uint16_t family = static_cast<uint16_t>(slot[0] | (slot[1] << 8));
  sockaddr_storage out{};
  if (family == nfapi::kWireFamilyIpv4) {
    std::memcpy(&out, slot, sizeof(sockaddr_in));
    // Setting ss_family after the copy replaces the wire family with the platform's.
    out.ss_family = AF_INET;
  } else if (family == nfapi::kWireFamilyIpv6) {
    std::memcpy(&out, slot, sizeof(sockaddr_in6));
    out.ss_family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return out;
}

std::vector<uint8_t> MakeRecord(uint32_t code, uint64_t id, const void* payload, size_t length) {
  std::vector<uint8_t> record(sizeof(nfapi::RecordHeader) + length);
  const nfapi::RecordHeader header{code, id, static_cast<uint32_t>(length)};
  std::memcpy(record.data(), &header, sizeof(header));
  // The payload is read only when length is nonzero, so a null payload is allowed for an empty
  // record.
  if (length > 0) std::memcpy(record.data() + sizeof(header), payload, length);
  return record;
}

std::vector<uint8_t> MakeDatagramRecord(uint32_t code, uint64_t id, const sockaddr* remote,
                                        const uint8_t* data, size_t length) {
  const size_t payload = nfapi::kUdpDatagramHeaderSize + length;
  std::vector<uint8_t> record(sizeof(nfapi::RecordHeader) + payload, 0);
  const nfapi::RecordHeader header{code, id, static_cast<uint32_t>(payload)};
  std::memcpy(record.data(), &header, sizeof(header));
  uint8_t* slot = record.data() + sizeof(header);
  ToWireAddress(remote, slot);
  // The options header after the slot stays zero: no ancillary data.
  if (length > 0) std::memcpy(slot + nfapi::kUdpDatagramHeaderSize, data, length);
  return record;
}

std::optional<std::vector<uint8_t>> DeviceImagePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<uint8_t> out;
  // Each ASCII character of the prefix becomes one UTF-16 unit.
  for (const char c : std::string(kRootVolumeDevice)) PutU16(out, static_cast<uint8_t>(c));
  size_t pos = 0;
  while (pos < path.size()) {
    const std::optional<uint32_t> code_point = NextCodePoint(path, &pos);
    // An embedded NUL is refused, as is malformed UTF-8.
    if (!code_point || *code_point == 0) return std::nullopt;
    // Slashes become backslashes; every other code point is carried over unchanged.
    PutUtf16(out, *code_point == '/' ? '\\' : *code_point);
  }
  PutU16(out, 0);
  return out;
}

}  // namespace filterdriver
