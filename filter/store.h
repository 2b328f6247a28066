#ifndef FILTER_STORE_H_
#define FILTER_STORE_H_

#include <memory>
#include <mutex>
#include <vector>

#include "filter/container.h"

namespace filter {

using DnsWrapper = std::shared_ptr<Container<Dns>>;
using ProcessWrapper = std::shared_ptr<Container<Process>>;

// The active filters, in two lists in insertion order; the first matching wrapper of a list
// decides. Shared by the engine (adds, clear) and the interception threads (queries); every
// operation holds the one lock for its whole duration.
class Store {
 public:
  void AddDns(DnsWrapper wrapper);
  void AddProcess(ProcessWrapper wrapper);
  void Clear();

  // Copies of the lists, oldest first.
  std::vector<DnsWrapper> DnsWrappers() const;
  std::vector<ProcessWrapper> ProcessWrappers() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DnsWrapper> dns_;
  std::vector<ProcessWrapper> processes_;
};

// The one store of the process, created before main runs.
extern const std::shared_ptr<Store> GlobalStore;

}  // namespace filter

#endif  // FILTER_STORE_H_
