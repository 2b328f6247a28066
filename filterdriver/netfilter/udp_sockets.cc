/*
 * Keeps the UDP sockets presented, under one mutex: by_cookie_ maps a socket cookie to its
 * endpoint id, last local address and addition number, and cookie_of_id_ maps ids back to cookies.
 * Each Add takes the next number from added_. A caller reads Added before listing live cookies and
 * passes it to RemoveClosed, so sockets added during the listing survive.
 */
#include "filterdriver/netfilter/udp_sockets.h"

namespace filterdriver::netfilter {

std::optional<uint64_t> UdpSockets::Find(uint64_t cookie, const sockaddr_storage& local) {
  std::lock_guard lock(mutex_);
  auto it = by_cookie_.find(cookie);
  if (it == by_cookie_.end()) return std::nullopt;
  // Each lookup overwrites the stored address with the one just seen.
  it->second.local = local;
  return it->second.id;
}

bool UdpSockets::Full() const {
  std::lock_guard lock(mutex_);
  return by_cookie_.size() >= kMaxSockets;
}

void UdpSockets::Add(uint64_t cookie, uint64_t id, const sockaddr_storage& local) {
  std::lock_guard lock(mutex_);
  // Addition numbers start at 1 because added_ is incremented first.
  by_cookie_[cookie] = {id, local, ++added_};
  cookie_of_id_[id] = cookie;
}

std::optional<sockaddr_storage> UdpSockets::Local(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = cookie_of_id_.find(id);
  if (it == cookie_of_id_.end()) return std::nullopt;
  return by_cookie_.at(it->second).local;
}

uint64_t UdpSockets::Added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

std::vector<uint64_t> UdpSockets::RemoveClosed(const std::unordered_set<uint64_t>& alive,
                                               uint64_t listed) {
  std::vector<uint64_t> closed;
  std::lock_guard lock(mutex_);
  for (auto it = by_cookie_.begin(); it != by_cookie_.end();) {
    // Example: with listed 5, a socket added sixth is kept even when absent from alive.
    if (it->second.addition > listed || alive.count(it->first) != 0) {
      ++it;
      continue;
    }
    closed.push_back(it->second.id);
    cookie_of_id_.erase(it->second.id);
    it = by_cookie_.erase(it);
  }
  return closed;
}

bool UdpSockets::Empty() const {
  std::lock_guard lock(mutex_);
  return by_cookie_.empty();
}

void UdpSockets::Clear() {
  std::lock_guard lock(mutex_);
  by_cookie_.clear();
  cookie_of_id_.clear();
}

}  // namespace filterdriver::netfilter
