// One change of the selection, as the system describes it through the device (see
// nfapi::SelectionChange): the filters it adds and removes, read back from the request's bytes.
#ifndef FILTERDRIVER_SELECTION_CHANGE_H_
#define FILTERDRIVER_SELECTION_CHANGE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace filterdriver {

// An address range: the first `prefix` bits of the first `length` (4 or 16) bytes of `network`;
// the bits after them are zero.
struct Range {
  uint8_t length = 4;
  uint8_t prefix = 0;
  std::array<uint8_t, 16> network{};

  // The range `prefix` bits long (at most the address's) around `address` (4 or 16 bytes).
  static Range Of(std::span<const uint8_t> address, uint8_t prefix);
  bool Contains(const Range& inner) const;
  bool Contains(std::span<const uint8_t> address) const;
  auto operator<=>(const Range&) const = default;
};

struct SelectionChange {
  enum class Kind { kClear, kConnection, kLookup, kEverything };
  Kind kind = Kind::kClear;
  uint32_t action = 0;
  std::vector<uint16_t> ports;  // host order
  std::vector<Range> ranges;
  std::vector<std::string> names;
  uint32_t domains = 0;
};

// Reads one change from the bytes of a request; nothing unless they are exactly one well-formed
// change.
std::optional<SelectionChange> ParseSelectionChange(std::span<const uint8_t> bytes);

}  // namespace filterdriver

#endif  // FILTERDRIVER_SELECTION_CHANGE_H_
