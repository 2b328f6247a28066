/*
 * Keeps the process and domain filter wrappers in two lists in insertion order under one mutex,
 * reports each add and clear to an optional watcher, and answers queries by walking a list oldest
 * first. A query lower-cases the name outside the lock, then FirstMatchLocked tests each wrapper's
 * filter with the Matches functions. Dispatch reads the filter's action and CallAs casts the
 * wrapper down to the Ignore, Block or Redirect type before calling that handler. A wrapper whose
 * real type does not fit its action is skipped, so a later matching wrapper may decide instead.
 */
#include "filter/store.h"

#include "filter/match.h"

namespace filter {
namespace {

// Holds references to the caller's three handlers, not copies, so it must not outlive the query
// call that built it.
template <typename T>
struct Handlers {
  const Handler<Ignore<T>>& on_ignore;
  const Handler<Block<T>>& on_block;
  const Handler<Redirect<T>>& on_redirect;
};

// Hands the wrapper to `handler` as the type its action names. A wrapper of another type was not
// built by Wrap; it is passed over rather than handed out as what it is not.
template <typename Wrapper, typename T>
bool CallAs(const std::shared_ptr<Container<T>>& wrapper, const Handler<Wrapper>& handler) {
  // The cast yields null unless the wrapper's dynamic type is `Wrapper`; on success it shares
  // ownership with `wrapper`.
  std::shared_ptr<Wrapper> typed = std::dynamic_pointer_cast<Wrapper>(wrapper);
  if (!typed) return false;
  // An empty handler still counts as dispatched: the wrapper decides and the walk stops.
  if (handler) handler(std::move(typed));
  return true;
}

// False when the wrapper cannot be dispatched, and the walk goes on.
template <typename T>
bool Dispatch(const std::shared_ptr<Container<T>>& wrapper, const Handlers<T>& handlers) {
  switch (wrapper->GetFilter()->GetAction()) {
    case Filter::IGNORE:
      return CallAs(wrapper, handlers.on_ignore);
    case Filter::BLOCK:
      return CallAs(wrapper, handlers.on_block);
    case Filter::REDIRECT:
      return CallAs(wrapper, handlers.on_redirect);
  }
  // An action outside the three cases skips the wrapper.
  return false;
}

// Precedence is position alone: the oldest wrapper that matches decides, whatever its action.
template <typename T, typename Accepts>
std::shared_ptr<Container<T>> FirstMatchLocked(
    const std::vector<std::shared_ptr<Container<T>>>& wrappers, const Accepts& accepts,
    const Handlers<T>& handlers) {
  for (const auto& wrapper : wrappers) {
    // The filter test comes first, so a handler runs only for a matching filter, and at most one
    // handler runs per query.
    if (accepts(*wrapper->GetFilter()) && Dispatch(wrapper, handlers)) return wrapper;
  }
  return nullptr;
}

}  // namespace

const std::shared_ptr<Store> GlobalStore = std::make_shared<Store>();

void Store::AddDns(DnsWrapper wrapper) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watcher_) watcher_->OnDnsAdded(wrapper);
  dns_.push_back(std::move(wrapper));
}

void Store::AddProcess(ProcessWrapper wrapper) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watcher_) watcher_->OnProcessAdded(wrapper);
  processes_.push_back(std::move(wrapper));
}

void Store::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  dns_.clear();
  processes_.clear();
  if (watcher_) watcher_->OnCleared();
}

void Store::Watch(std::shared_ptr<StoreWatcher> watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing the watcher drops the store's reference to the old one, which gets no further
  // notice.
  watcher_ = std::move(watcher);
  if (!watcher_) return;
  watcher_->OnCleared();
  for (const DnsWrapper& wrapper : dns_) watcher_->OnDnsAdded(wrapper);
  for (const ProcessWrapper& wrapper : processes_) watcher_->OnProcessAdded(wrapper);
}

ProcessWrapper Store::MatchProcess(std::string_view name, const util::Address& destination,
                                   const Handler<Ignore<Process>>& on_ignore,
                                   const Handler<Block<Process>>& on_block,
                                   const Handler<Redirect<Process>>& on_redirect) const {
  // Lower-casing and reading the address happen before taking the lock to keep the locked section
  // short; the lambda captures these locals by reference and is used only within this call.
  const std::string lower_name = ToLower(name);
  const uint16_t port = destination.Port();
  const std::span<const uint8_t> address = destination.Bytes();
  const auto accepts = [&](const Process& process) {
    return Matches(process, lower_name, port, address);
  };
  std::lock_guard<std::mutex> lock(mutex_);
  return FirstMatchLocked<Process>(processes_, accepts, {on_ignore, on_block, on_redirect});
}

DnsWrapper Store::MatchDomain(std::string_view name, const Handler<Ignore<Dns>>& on_ignore,
                              const Handler<Block<Dns>>& on_block,
                              const Handler<Redirect<Dns>>& on_redirect) const {
  const std::string lower_name = ToLower(name);
  const auto accepts = [&](const Dns& dns) { return Matches(dns, lower_name); };
  std::lock_guard<std::mutex> lock(mutex_);
  return FirstMatchLocked<Dns>(dns_, accepts, {on_ignore, on_block, on_redirect});
}

std::vector<DnsWrapper> Store::DnsWrappers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy shares the wrappers themselves; later adds and clears do not change the returned
  // list.
  return dns_;
}

std::vector<ProcessWrapper> Store::ProcessWrappers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processes_;
}

}  // namespace filter
