/*
 * Files each redirected connection under a key of local port, local endpoint and destination
 * endpoint, and hands it out once through Take or TakeLatest. A second map orders the same keys by
 * a filing sequence, so the oldest entry can be evicted when the table is full. The two maps
 * change together under the one mutex, always through EraseLocked.
 */
#include "proxy/request.h"

#include <utility>

namespace proxy {
namespace {

// An endpoint as the key holds it: the address's text and its port, whatever else the socket
// address carries.
std::string EndpointKey(const util::Address& address) {
  // The port is written as the number Port() returns, so two addresses with the same text but
  // different ports give different keys.
  return address.ToString() + "#" + std::to_string(address.Port());
}

}  // namespace

const std::shared_ptr<Request> GlobalRequests = std::make_shared<Request>();

void Request::Add(const util::Address& local, std::shared_ptr<const util::Address> server,
                  std::shared_ptr<const util::Address> destination) {
  // `destination` is dereferenced and must not be null.
  Key key{local.Port(), EndpointKey(local), EndpointKey(*destination)};
  auto entry =
      std::make_unique<RequestEntry>(RequestEntry{std::move(server), std::move(destination)});
  std::lock_guard<std::mutex> lock(mutex_);
  // Removing a replaced entry first keeps it from counting against the limit, so replacing never
  // evicts another connection.
  if (auto old = entries_.find(key); old != entries_.end()) (void)EraseLocked(old);
  // The size is at least kMaxEntries here, so by_age_ is not empty and its first element names the
  // oldest entry.
  if (entries_.size() >= kMaxEntries) (void)EraseLocked(entries_.find(by_age_.begin()->second));
  // Sequences only grow, so by_age_ is ordered by filing time and a larger sequence means filed
  // later.
  const uint64_t sequence = next_sequence_++;
  by_age_.emplace(sequence, key);
  entries_.emplace(std::move(key), Filed{sequence, std::move(entry)});
}

std::unique_ptr<RequestEntry> Request::Take(const util::Address& local,
                                            const util::Address& destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find({local.Port(), EndpointKey(local), EndpointKey(destination)});
  if (found == entries_.end()) return nullptr;
  return EraseLocked(found);
}

std::unique_ptr<RequestEntry> Request::TakeLatest(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto latest = entries_.end();
  // Empty strings sort before any other text, so this starts at the first key of `port`; the loop
  // stops at the first key of another port.
  for (auto it = entries_.lower_bound({port, {}, {}});
       it != entries_.end() && std::get<0>(it->first) == port; ++it) {
    if (latest == entries_.end() || it->second.sequence > latest->second.sequence) latest = it;
  }
  if (latest == entries_.end()) return nullptr;
  return EraseLocked(latest);
}

std::unique_ptr<RequestEntry> Request::EraseLocked(std::map<Key, Filed>::iterator it) {
  std::unique_ptr<RequestEntry> entry = std::move(it->second.entry);
  // The sequence is read before erasing, because erasing invalidates `it`.
  by_age_.erase(it->second.sequence);
  entries_.erase(it);
  return entry;
}

void Request::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  by_age_.clear();
}

size_t Request::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace proxy
