#include "filterdriver/selection.h"

#include <netinet/in.h>

#include <algorithm>

namespace filterdriver {
namespace {

constexpr uint32_t kIgnore = 0;
constexpr uint32_t kBlock = 1;
constexpr uint32_t kRedirect = 2;
constexpr uint16_t kLookupPort = 53;

// As the system lower-cases names: A to Z only.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The names of a filter as a set, or nothing when they place no condition. A filter that lists
// the empty name selects the processes whose name the system could not read, which the kernel
// cannot tell: it holds for any name.
std::optional<std::set<std::string>> NameCondition(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  std::set<std::string> set;
  for (const std::string& name : names) {
    if (name.empty()) return std::nullopt;
    set.insert(Lower(name));
  }
  return set;
}

std::optional<std::set<uint16_t>> PortCondition(const std::vector<uint16_t>& ports) {
  if (ports.empty()) return std::nullopt;
  return std::set<uint16_t>(ports.begin(), ports.end());
}

size_t LengthIndex(uint8_t length) {
  return length == 4 ? 0 : 1;
}

template <typename Map, typename Key>
uint64_t BitsOf(const Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

}  // namespace

Selection::Update Selection::Apply(const SelectionChange& change) {
  switch (change.kind) {
    case SelectionChange::Kind::kClear: {
      *this = Selection();
      masks_.compiled = true;
      Update update;
      update.reset = true;
      return update;
    }
    case SelectionChange::Kind::kEverything:
      masks_.compiled = false;
      return {};
    case SelectionChange::Kind::kLookup:
      // An action the system does not know is passed over by its queries.
      if ((change.action == kBlock || change.action == kRedirect) && change.domains > 0) {
        masks_.lookups = true;
      }
      return {};
    case SelectionChange::Kind::kConnection:
      return AddConnectionFilter(change);
  }
  return {};
}

Selection::Update Selection::AddConnectionFilter(const SelectionChange& change) {
  Update update;
  const bool ignoring = change.action == kIgnore;
  if (!ignoring && change.action != kBlock && change.action != kRedirect) return update;
  // An ignoring filter only ever lets flows pass, so leaving one out is safe; one that names
  // processes is never certain (see the header).
  if (ignoring && !change.names.empty()) return update;
  const std::optional<std::set<std::string>> names =
      ignoring ? std::nullopt : NameCondition(change.names);
  const std::optional<std::set<uint16_t>> ports = PortCondition(change.ports);
  Group* group = GroupFor(ignoring, names, ports);
  if (group == nullptr) {
    // No bit is left: a selecting filter makes every flow a candidate.
    if (!ignoring) masks_.compiled = false;
    return update;
  }
  const uint64_t bit = group->bit;

  if (!names) {
    masks_.any_name |= bit;
  } else {
    for (const std::string& name : *names) {
      if (!names_.contains(name) && names_.size() >= kMaxNames) {
        masks_.any_name |= bit;
        continue;
      }
      names_[name] |= bit;
      update.names.push_back(name);
    }
  }
  if (!ports) {
    masks_.any_port |= bit;
  } else {
    for (const uint16_t port : *ports) {
      ports_[port] |= bit;
      update.ports.push_back(port);
    }
  }
  if (change.ranges.empty()) {
    masks_.any_address |= bit;
  } else {
    for (const Range& range : change.ranges) {
      if (AddRange(range, bit, update)) continue;
      if (ignoring) {
        // An exception that cannot be told exactly is dropped with the filters it shares a bit
        // with.
        masks_.ignoring &= ~bit;
        masks_.live &= ~bit;
        return update;
      }
      masks_.any_address |= bit;
    }
  }
  if (ignoring) masks_.ignoring |= bit;
  masks_.live |= bit;
  return update;
}

// A selecting filter may share the bit of an earlier one with the same names and ports: taken
// as if placed earlier, it could only accept more. An ignoring one only joins the last group, so
// that it never moves before a selecting filter.
Selection::Group* Selection::GroupFor(bool ignoring,
                                      const std::optional<std::set<std::string>>& names,
                                      const std::optional<std::set<uint16_t>>& ports) {
  if (ignoring) {
    if (!groups_.empty() && groups_.back().ignoring && groups_.back().ports == ports &&
        (masks_.live & groups_.back().bit) != 0) {
      return &groups_.back();
    }
  } else {
    for (Group& group : groups_) {
      if (!group.ignoring && group.names == names && group.ports == ports) return &group;
    }
  }
  if (groups_.size() >= kMaxGroups) return nullptr;
  groups_.push_back({ignoring, names, ports, uint64_t{1} << groups_.size()});
  return &groups_.back();
}

// The kernel finds an address's longest stored range, so each stored range carries the bits of
// every stored range around it too.
bool Selection::AddRange(const Range& range, uint64_t bit, Update& update) {
  const auto own = own_ranges_.find(range);
  if (own == own_ranges_.end()) {
    size_t& count = range_counts_[LengthIndex(range.length)];
    if (count >= kMaxRanges) return false;
    ++count;
    uint64_t around = 0;
    for (const auto& [stored, bits] : own_ranges_) {
      if (stored.Contains(range)) around |= bits;
    }
    own_ranges_[range] = bit;
    ranges_[range] = bit | around;
  } else {
    own->second |= bit;
    ranges_[range] |= bit;
  }
  update.ranges.push_back(range);
  for (auto& [stored, bits] : ranges_) {
    if (stored != range && range.Contains(stored) && (bits & bit) == 0) {
      bits |= bit;
      update.ranges.push_back(stored);
    }
  }
  return true;
}

bool Selection::Accepts(const Flow& flow) const {
  if (!masks_.compiled) return true;
  if (flow.protocol == IPPROTO_UDP && flow.port == kLookupPort) return masks_.lookups;
  const uint64_t matched = (PortBits(flow.port) | masks_.any_port) &
                           (LongestMatchBits(flow.address) | masks_.any_address) & masks_.live;
  const uint64_t certain = matched & masks_.ignoring;
  uint64_t selecting = matched & ~masks_.ignoring;
  // Only the groups before the first ignoring group that holds can decide.
  if (certain != 0) selecting &= (certain & (~certain + 1)) - 1;
  if (selecting == 0) return false;
  const uint64_t names = flow.name ? NameBits(Lower(*flow.name)) | masks_.any_name : ~uint64_t{0};
  return (selecting & names) != 0;
}

uint64_t Selection::NameBits(const std::string& lower_name) const {
  return BitsOf(names_, lower_name);
}

uint64_t Selection::PortBits(uint16_t port) const {
  return BitsOf(ports_, port);
}

uint64_t Selection::RangeBits(const Range& range) const {
  return BitsOf(ranges_, range);
}

uint64_t Selection::LongestMatchBits(std::span<const uint8_t> address) const {
  const Range* longest = nullptr;
  uint64_t bits = 0;
  for (const auto& [range, value] : ranges_) {
    if (range.Contains(address) && (longest == nullptr || range.prefix > longest->prefix)) {
      longest = &range;
      bits = value;
    }
  }
  return bits;
}

}  // namespace filterdriver
