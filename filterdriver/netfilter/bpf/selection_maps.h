// Writes the compiled selection (see filterdriver/selection.h) into the kernel program's maps,
// which the queue rules' classifier reads for every new flow while they are written.
#ifndef FILTERDRIVER_NETFILTER_BPF_SELECTION_MAPS_H_
#define FILTERDRIVER_NETFILTER_BPF_SELECTION_MAPS_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "filterdriver/selection.h"

namespace filterdriver::netfilter {

class SelectionMaps {
 public:
  struct Fds {
    int masks;
    int names;
    int ports;
    int ranges4;
    int ranges6;
  };

  // The maps stay the caller's and outlive this object. Until the first Write they hold the
  // kernel program's start: every flow is a candidate.
  explicit SelectionMaps(Fds fds) : fds_(fds) {}

  // Writes what `update` changed of `selection`. What is added goes in first and the masks that
  // make it count last; after a reset the masks go first, so that what is removed stops counting
  // at once. A write the kernel refuses leaves every flow a candidate.
  void Write(const Selection& selection, const Selection::Update& update);

 private:
  void WriteMasks(const Selection::Masks& masks);
  void RemoveAll();
  bool WriteName(const Selection& selection, const std::string& name);
  bool WritePort(const Selection& selection, uint16_t port);
  bool WriteRange(const Selection& selection, const Range& range);

  const Fds fds_;
  bool failed_ = false;  // a write was refused: the masks say "every flow" until a reset
  std::map<uint64_t, std::set<std::string>> names_;  // by hash: the names written under it
  std::set<uint16_t> ports_;
  std::set<Range> ranges_;
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_BPF_SELECTION_MAPS_H_
