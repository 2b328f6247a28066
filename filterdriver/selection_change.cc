/*
 * Decodes a selection-change request: a fixed header whose counts say how many big-endian ports,
 * address ranges and length-prefixed names follow, in that order. Each item is read through a
 * bounds-checked cursor that fails rather than read past the bytes. The kind must be one of four
 * wire values, and the bytes must be consumed exactly. Ranges pass through Range::Of so that bits
 * past the prefix are zero, which lets Range::Contains compare whole networks.
 */
#include "filterdriver/selection_change.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "driver/protocol.h"

namespace filterdriver {
namespace {

// Reads fixed-size values off the front of the request's bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  bool Read(T* value) {
    // A short read leaves both the cursor and *value untouched, so callers only test the result.
    if (bytes_.size() < sizeof(T)) return false;
    std::memcpy(value, bytes_.data(), sizeof(T));
    bytes_ = bytes_.subspan(sizeof(T));
    return true;
  }
  bool ReadText(std::string* text) {
    uint16_t length;
    // The length is the two bytes as copied, with no byte-order conversion, unlike the ports.
    if (!Read(&length) || bytes_.size() < length) return false;
    text->assign(reinterpret_cast<const char*>(bytes_.data()), length);
    bytes_ = bytes_.subspan(length);
    return true;
  }
  bool Done() const { return bytes_.empty(); }

 private:
  std::span<const uint8_t> bytes_;
};

std::optional<SelectionChange::Kind> KindOf(uint32_t kind) {
  switch (kind) {
    case nfapi::kSelectionClear:
      return SelectionChange::Kind::kClear;
    case nfapi::kSelectionConnection:
      return SelectionChange::Kind::kConnection;
    case nfapi::kSelectionLookup:
      return SelectionChange::Kind::kLookup;
    case nfapi::kSelectionEverything:
      return SelectionChange::Kind::kEverything;
    default:
      return std::nullopt;
  }
}

}  // namespace

Range Range::Of(std::span<const uint8_t> address, uint8_t prefix) {
  Range range;
  range.length = static_cast<uint8_t>(address.size());
  // A prefix longer than the address is clamped: /40 on a 4-byte address becomes /32.
  range.prefix = std::min<uint8_t>(prefix, static_cast<uint8_t>(address.size() * 8));
  const size_t whole = range.prefix / 8;
  std::copy_n(address.begin(), whole, range.network.begin());
  // A partial byte keeps only its top bits: for /20, whole is 2 and rest is 4, so network[2] is
  // address[2] & 0xF0; later bytes stay zero from the default.
  if (const int rest = range.prefix % 8; rest != 0) {
    range.network[whole] = static_cast<uint8_t>(address[whole] & (0xFF << (8 - rest)));
  }
  return range;
}

bool Range::Contains(const Range& inner) const {
  return inner.length == length && inner.prefix >= prefix &&
         Contains(std::span<const uint8_t>(inner.network.data(), inner.length));
}

bool Range::Contains(std::span<const uint8_t> address) const {
  // Comparing all 16 bytes is exact because both sides are zero past the prefix and past length.
  return address.size() == length && Of(address, prefix).network == network;
}

std::optional<SelectionChange> ParseSelectionChange(std::span<const uint8_t> bytes) {
  if (bytes.size() > nfapi::kSelectionChangeMax) return std::nullopt;
  Reader reader(bytes);
  nfapi::SelectionChange header;
  if (!reader.Read(&header)) return std::nullopt;
  const std::optional<SelectionChange::Kind> kind = KindOf(header.kind);
  if (!kind) return std::nullopt;
  SelectionChange change;
  change.kind = *kind;
  change.action = header.action;
  change.domains = header.domains;
  for (uint16_t i = 0; i < header.ports; ++i) {
    uint16_t port;
    if (!reader.Read(&port)) return std::nullopt;
    change.ports.push_back(ntohs(port));
  }
  for (uint16_t i = 0; i < header.ranges; ++i) {
    nfapi::SelectionRange wire;
    // Only 4- or 16-byte addresses are accepted, the two sizes Range holds.
    if (!reader.Read(&wire) || (wire.length != 4 && wire.length != 16)) return std::nullopt;
    change.ranges.push_back(Range::Of({wire.network, wire.length}, wire.prefix));
  }
  for (uint16_t i = 0; i < header.names; ++i) {
    std::string name;
    if (!reader.ReadText(&name)) return std::nullopt;
    change.names.push_back(std::move(name));
  }
  // Leftover bytes after the counted items make the whole request invalid.
  if (!reader.Done()) return std::nullopt;
  return change;
}

}  // namespace filterdriver
