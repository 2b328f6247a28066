#include "proxy/selection_feed.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "driver/protocol.h"
#include "util/logging.h"

namespace proxy {
namespace {

constexpr size_t kMaxCount = std::numeric_limits<uint16_t>::max();

// The action the store's queries act on for the wrapper, or nothing when they pass it over (its
// type and its filter's action disagree).
template <typename T>
std::optional<uint32_t> EffectiveAction(const std::shared_ptr<filter::Container<T>>& wrapper) {
  const filter::Filter::Action action = wrapper->GetFilter()->GetAction();
  const filter::Container<T>* p = wrapper.get();
  switch (action) {
    case filter::Filter::IGNORE:
      if (dynamic_cast<const filter::Ignore<T>*>(p) != nullptr) return action;
      break;
    case filter::Filter::BLOCK:
      if (dynamic_cast<const filter::Block<T>*>(p) != nullptr) return action;
      break;
    case filter::Filter::REDIRECT:
      if (dynamic_cast<const filter::Redirect<T>*>(p) != nullptr) return action;
      break;
  }
  return std::nullopt;
}

template <typename V>
void Append(std::vector<uint8_t>& out, const V& value) {
  const size_t at = out.size();
  out.resize(at + sizeof(value));
  std::memcpy(out.data() + at, &value, sizeof(value));
}

std::vector<uint8_t> HeaderOnly(uint32_t kind, uint32_t action = 0, uint16_t domains = 0) {
  std::vector<uint8_t> change;
  Append(change, nfapi::SelectionChange{kind, action, 0, 0, 0, domains});
  return change;
}

std::vector<uint8_t> Everything() {
  return HeaderOnly(nfapi::kSelectionEverything);
}

// A range's prefix: its mask's leading one bits (a mask with a gap would describe more than that
// prefix can, so the shorter prefix, which holds every address of the range, is taken).
uint8_t PrefixOf(const Cidr& cidr) {
  uint8_t prefix = 0;
  for (const uint8_t byte : cidr.Mask()) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((byte >> bit & 1) == 0) return prefix;
      ++prefix;
    }
  }
  return prefix;
}

// Nothing when the filter's lists do not fit a change.
std::optional<std::vector<uint8_t>> ConnectionChange(uint32_t action,
                                                     const filter::Process& process) {
  const auto& ports = process.Ports();
  const auto& cidrs = process.Cidrs();
  const auto& names = process.Names();
  if (ports.size() > kMaxCount || cidrs.size() > kMaxCount || names.size() > kMaxCount) {
    return std::nullopt;
  }
  std::vector<uint8_t> change;
  Append(change, nfapi::SelectionChange{
                     nfapi::kSelectionConnection, action, static_cast<uint16_t>(ports.size()),
                     static_cast<uint16_t>(cidrs.size()), static_cast<uint16_t>(names.size()), 0});
  for (const auto& port : ports) Append(change, *port);  // already in network order
  for (const auto& cidr : cidrs) {
    nfapi::SelectionRange range{};
    range.length = static_cast<uint8_t>(cidr->Length());
    range.prefix = PrefixOf(*cidr);
    std::memcpy(range.network, cidr->Network().data(), cidr->Length());
    Append(change, range);
  }
  for (const auto& name : names) {
    if (name->size() > kMaxCount) return std::nullopt;
    Append(change, static_cast<uint16_t>(name->size()));
    change.insert(change.end(), name->begin(), name->end());
  }
  if (change.size() > nfapi::kSelectionChangeMax) return std::nullopt;
  return change;
}

}  // namespace

std::vector<uint8_t> SelectionFeed::Cleared() {
  return HeaderOnly(nfapi::kSelectionClear);
}

void SelectionFeed::OnCleared() {
  // Left as it was, the driver presents more than it needs to, never less.
  if (!send_(Cleared()) && !warned_) {
    warned_ = true;
    LOG(WARNING) << "The driver did not take the removal of the filters";
  }
}

void SelectionFeed::OnDnsAdded(const filter::DnsWrapper& wrapper) {
  const std::optional<uint32_t> action = EffectiveAction(wrapper);
  if (!action) return;
  const size_t domains = wrapper->GetFilter()->Domains().size();
  SendAdded(HeaderOnly(nfapi::kSelectionLookup, *action,
                       static_cast<uint16_t>(std::min(domains, kMaxCount))));
}

void SelectionFeed::OnProcessAdded(const filter::ProcessWrapper& wrapper) {
  const std::optional<uint32_t> action = EffectiveAction(wrapper);
  if (!action) return;
  const std::optional<std::vector<uint8_t>> change =
      ConnectionChange(*action, *wrapper->GetFilter());
  SendAdded(change ? *change : Everything());
}

void SelectionFeed::SendAdded(const std::vector<uint8_t>& change) {
  if (send_(change) || send_(Everything())) return;
  if (!warned_) {
    warned_ = true;
    LOG(ERROR) << "The driver took neither a new filter nor the request to present everything";
  }
}

}  // namespace proxy
