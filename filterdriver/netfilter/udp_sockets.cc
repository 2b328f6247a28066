#include "filterdriver/netfilter/udp_sockets.h"

namespace filterdriver::netfilter {

std::optional<uint64_t> UdpSockets::Find(uint64_t inode, const sockaddr_storage& local) {
  std::lock_guard lock(mutex_);
  auto it = by_inode_.find(inode);
  if (it == by_inode_.end()) return std::nullopt;
  it->second.local = local;
  return it->second.id;
}

bool UdpSockets::Full() const {
  std::lock_guard lock(mutex_);
  return by_inode_.size() >= kMaxSockets;
}

void UdpSockets::Add(uint64_t inode, uint64_t id, const sockaddr_storage& local) {
  std::lock_guard lock(mutex_);
  by_inode_[inode] = {id, local, ++added_};
  inode_of_id_[id] = inode;
}

std::optional<sockaddr_storage> UdpSockets::Local(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = inode_of_id_.find(id);
  if (it == inode_of_id_.end()) return std::nullopt;
  return by_inode_.at(it->second).local;
}

uint64_t UdpSockets::Added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

std::vector<uint64_t> UdpSockets::RemoveClosed(const std::unordered_set<uint64_t>& alive,
                                               uint64_t listed) {
  std::vector<uint64_t> closed;
  std::lock_guard lock(mutex_);
  for (auto it = by_inode_.begin(); it != by_inode_.end();) {
    if (it->second.addition > listed || alive.count(it->first) != 0) {
      ++it;
      continue;
    }
    closed.push_back(it->second.id);
    inode_of_id_.erase(it->second.id);
    it = by_inode_.erase(it);
  }
  return closed;
}

bool UdpSockets::Empty() const {
  std::lock_guard lock(mutex_);
  return by_inode_.empty();
}

void UdpSockets::Clear() {
  std::lock_guard lock(mutex_);
  by_inode_.clear();
  inode_of_id_.clear();
}

}  // namespace filterdriver::netfilter
