// The system's filters compiled into the form that the kernel side of the driver evaluates for
// every new flow, so that a flow no filter can select passes without waiting for an answer. The
// form is a superset: a flow it rejects is one that no filter would select (a false rejection
// would let tunnelled traffic leave directly), while it may accept some that the system then lets
// pass.
//
// Each filter becomes a bit of a 64-bit group mask, in the order the filters were added (merged
// where that only ever accepts more). A flow's destination port, its destination address and
// the name of its process each give the mask of the groups they satisfy; a group with no
// condition of that kind is in the matching "any" mask. The flow is accepted when a selecting
// group (block or redirect) holds all three, unless an ignoring group placed before it holds for
// certain. Ignoring groups never carry process names: the kernel reads a process's name from its
// executable, and where the system cannot read that it uses the empty name, so a name is never
// certain. Name look-ups (UDP to port 53) are decided by domain alone: they are accepted while a
// domain filter could select one.
#ifndef FILTERDRIVER_SELECTION_H_
#define FILTERDRIVER_SELECTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filterdriver/selection_change.h"

namespace filterdriver {

class Selection {
 public:
  static constexpr size_t kMaxGroups = 64;
  // What the kernel's tables hold at most; a group whose entries do not fit gives up that
  // condition (it then holds for any value), or, for an ignoring group, its bit.
  static constexpr size_t kMaxNames = 4096;
  static constexpr size_t kMaxRanges = 65536;  // of each address length

  // One new flow: the name of the process that opened it (lower-cased or not; nothing when
  // unknown), the IP protocol and the destination port (host order) and address bytes.
  struct Flow {
    std::optional<std::string_view> name;
    int protocol;
    uint16_t port;
    std::span<const uint8_t> address;
  };

  // The keys whose values changed with one Apply, for a backend to write (a value of 0: the key
  // is to be removed). After a reset, every key written before is to be removed first.
  struct Update {
    bool reset = false;
    std::vector<std::string> names;
    std::vector<uint16_t> ports;
    std::vector<Range> ranges;
  };

  // What the masks of the whole selection are.
  struct Masks {
    bool compiled = false;  // false: every flow is accepted
    bool lookups = false;   // name look-ups are accepted
    uint64_t live = 0;      // bits in use
    uint64_t ignoring = 0;  // bits of ignoring groups
    uint64_t any_name = 0;
    uint64_t any_port = 0;
    uint64_t any_address = 0;
  };

  [[nodiscard]] Update Apply(const SelectionChange& change);

  // Whether the flow is accepted: evaluated as the kernel does.
  [[nodiscard]] bool Accepts(const Flow& flow) const;

  const Masks& masks() const { return masks_; }
  uint64_t NameBits(const std::string& lower_name) const;
  uint64_t PortBits(uint16_t port) const;
  // The bits an address whose longest stored range is `range` gets: those of every stored range
  // that contains it. 0 when `range` is not stored.
  uint64_t RangeBits(const Range& range) const;

 private:
  struct Group {
    bool ignoring;
    std::optional<std::set<std::string>> names;  // nothing: any name
    std::optional<std::set<uint16_t>> ports;     // nothing: any port
    uint64_t bit;
  };

  Update AddConnectionFilter(const SelectionChange& change);
  // The group a filter of this kind joins, a new one if it must; null when no bit is left.
  Group* GroupFor(bool ignoring, const std::optional<std::set<std::string>>& names,
                  const std::optional<std::set<uint16_t>>& ports);
  // Adds `bit` to `range` and to the stored ranges inside it; false when the table is full.
  bool AddRange(const Range& range, uint64_t bit, Update& update);
  uint64_t LongestMatchBits(std::span<const uint8_t> address) const;

  Masks masks_;
  std::vector<Group> groups_;
  std::map<std::string, uint64_t> names_;
  std::map<uint16_t, uint64_t> ports_;
  std::map<Range, uint64_t> own_ranges_;  // the bits each range was given itself
  std::map<Range, uint64_t> ranges_;      // with those of the stored ranges around it
  std::array<size_t, 2> range_counts_{};  // of IPv4, IPv6
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_SELECTION_H_
