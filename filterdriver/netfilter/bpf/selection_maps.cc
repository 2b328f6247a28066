/*
 * Mirrors the selection into the kernel maps one update at a time. Every key written is also kept
 * in this object's own sets, so a reset can clear exactly those entries before the new ones go in.
 * Any refused write sets failed_, which holds the compiled flag at 0 until the next reset.
 */
#include "filterdriver/netfilter/bpf/selection_maps.h"

#include <bpf/bpf.h>

#include <cerrno>
#include <cstring>

#include "filterdriver/netfilter/bpf/kernel_layout.h"
#include "filterdriver/netfilter/log.h"

namespace filterdriver::netfilter {
namespace {

uint64_t HashOf(const std::string& name) {
  return zd_name_hash(name.data(), name.size());
}

// An update with the value 0 would only take room: the entry goes instead.
bool Put(int fd, const void* key, uint64_t value) {
  // ENOENT means the entry was already absent, which counts as removed.
  if (value == 0) return bpf_map_delete_elem(fd, key) == 0 || errno == ENOENT;
  return bpf_map_update_elem(fd, key, &value, BPF_ANY) == 0;
}

}  // namespace

void SelectionMaps::Write(const Selection& selection, const Selection::Update& update) {
  // The masks written here still see the old failed_, so a failed state keeps every flow a
  // candidate until the last WriteMasks.
  if (update.reset) {
    WriteMasks(selection.masks());
    RemoveAll();
    failed_ = false;
  }
  bool written = true;
  for (const std::string& name : update.names) written &= WriteName(selection, name);
  for (const uint16_t port : update.ports) written &= WritePort(selection, port);
  for (const Range& range : update.ranges) written &= WriteRange(selection, range);
  // Only the first refusal since a reset warns; later ones leave failed_ as it is.
  if (!written && !failed_) {
    NETFILTER_WARN("the kernel refused part of the selection: every flow is presented");
    failed_ = true;
  }
  WriteMasks(selection.masks());
}

void SelectionMaps::WriteMasks(const Selection::Masks& masks) {
  zd_selection value{};
  value.live = masks.live;
  value.ignoring = masks.ignoring;
  value.any_name = masks.any_name;
  value.any_port = masks.any_port;
  value.any_address = masks.any_address;
  value.compiled = masks.compiled && !failed_ ? 1 : 0;
  value.lookups = masks.lookups ? 1 : 0;
  const uint32_t index = 0;
  if (bpf_map_update_elem(fds_.masks, &index, &value, BPF_ANY) != 0) {
    NETFILTER_WARN(std::string("the selection's masks could not be written: ") + strerror(errno));
  }
}

void SelectionMaps::RemoveAll() {
  for (const auto& [hash, names] : names_) (void)Put(fds_.names, &hash, 0);
  for (const uint16_t port : ports_) {
    // Ports live in an array map, whose entries cannot be deleted, so each one is overwritten with
    // 0 instead.
    const uint32_t index = port;
    const uint64_t none = 0;
    (void)bpf_map_update_elem(fds_.ports, &index, &none, BPF_ANY);
  }
  for (const Range& range : ranges_) {
    zd_range4 key4{range.prefix, {}};
    zd_range6 key6{range.prefix, {}};
    if (range.length == 4) {
      std::memcpy(key4.network, range.network.data(), 4);
      (void)Put(fds_.ranges4, &key4, 0);
    } else {
      std::memcpy(key6.network, range.network.data(), 16);
      (void)Put(fds_.ranges6, &key6, 0);
    }
  }
  names_.clear();
  ports_.clear();
  ranges_.clear();
}

// Names that share a hash share its entry, which holds the bits of them all.
bool SelectionMaps::WriteName(const Selection& selection, const std::string& name) {
  const uint64_t hash = HashOf(name);
  // For example, two names colliding on one hash with bits 0b01 and 0b10 leave 0b11 in the shared
  // entry.
  std::set<std::string>& names = names_[hash];
  names.insert(name);
  uint64_t bits = 0;
  for (const std::string& each : names) bits |= selection.NameBits(each);
  return Put(fds_.names, &hash, bits);
}

bool SelectionMaps::WritePort(const Selection& selection, uint16_t port) {
  ports_.insert(port);
  const uint32_t index = port;
  // Port bits go in as they are, 0 included, since the array has a slot for every port.
  const uint64_t bits = selection.PortBits(port);
  return bpf_map_update_elem(fds_.ports, &index, &bits, BPF_ANY) == 0;
}

bool SelectionMaps::WriteRange(const Selection& selection, const Range& range) {
  ranges_.insert(range);
  const uint64_t bits = selection.RangeBits(range);
  if (range.length == 4) {
    zd_range4 key{range.prefix, {}};
    std::memcpy(key.network, range.network.data(), 4);
    return Put(fds_.ranges4, &key, bits);
  }
  zd_range6 key{range.prefix, {}};
  std::memcpy(key.network, range.network.data(), 16);
  return Put(fds_.ranges6, &key, bits);
}

}  // namespace filterdriver::netfilter
