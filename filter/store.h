#ifndef FILTER_STORE_H_
#define FILTER_STORE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "filter/container.h"
#include "util/address.h"

namespace filter {

using DnsWrapper = std::shared_ptr<Container<Dns>>;
using ProcessWrapper = std::shared_ptr<Container<Process>>;

// What a query calls for the wrapper it chose, typed as the wrapper really is. An empty handler
// does nothing.
template <typename Wrapper>
using Handler = std::function<void(std::shared_ptr<Wrapper>)>;

// Told of every change of a store, in order, with the store's lock held (so a watcher must not
// call back into the store): an added wrapper before it can decide anything, a clear after the
// removed wrappers no longer can.
class StoreWatcher {
 public:
  virtual ~StoreWatcher() = default;
  virtual void OnCleared() = 0;
  virtual void OnDnsAdded(const DnsWrapper& wrapper) = 0;
  virtual void OnProcessAdded(const ProcessWrapper& wrapper) = 0;
};

// The active filters, in two lists in insertion order; the first matching wrapper of a list
// decides. Shared by the engine (adds, clear) and the interception threads (queries); every
// operation holds the one lock for its whole duration.
class Store {
 public:
  void AddDns(DnsWrapper wrapper);
  void AddProcess(ProcessWrapper wrapper);
  void Clear();

  // Makes `watcher` the one watcher (null: none). A new watcher is told at once what the store
  // holds: a clear, then each wrapper in its order.
  void Watch(std::shared_ptr<StoreWatcher> watcher);

  // The first process wrapper, oldest first, whose filter accepts the connection of `name`
  // (compared in lower case; may be empty) to `destination`, or null. The handler for its action
  // runs before the result is returned, with the store's lock still held: it must not call back
  // into the store.
  ProcessWrapper MatchProcess(std::string_view name, const util::Address& destination,
                              const Handler<Ignore<Process>>& on_ignore,
                              const Handler<Block<Process>>& on_block,
                              const Handler<Redirect<Process>>& on_redirect) const;
  // The same over the domain wrappers, for a name look-up of `name`.
  DnsWrapper MatchDomain(std::string_view name, const Handler<Ignore<Dns>>& on_ignore,
                         const Handler<Block<Dns>>& on_block,
                         const Handler<Redirect<Dns>>& on_redirect) const;

  // Copies of the lists, oldest first.
  std::vector<DnsWrapper> DnsWrappers() const;
  std::vector<ProcessWrapper> ProcessWrappers() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DnsWrapper> dns_;
  std::vector<ProcessWrapper> processes_;
  std::shared_ptr<StoreWatcher> watcher_;
};

// The one store of the process, created before main runs.
extern const std::shared_ptr<Store> GlobalStore;

}  // namespace filter

#endif  // FILTER_STORE_H_
