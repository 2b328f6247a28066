/*
 * Tracks every TCP connection presented to the device under one mutex: connections_ holds each one
 * by id, by_flow_ maps the byte image of its two ends to that id, and early_ keeps answers that
 * arrived before their connection was filed. A SYN is first checked with Retransmitted; a new one
 * is recorded with File, which also hands back any early answer, since File and KeepEarly can race
 * in either order. Decide stores the verdict and releases the held SYN ids, and pending_ counts
 * filed connections not yet decided, which Full compares with kMaxPending.
 */
#include "filterdriver/netfilter/tcp_connections.h"

#include <cstring>

namespace filterdriver::netfilter {
namespace {

// The key is the whole of both sockaddr_storage structures, local first, so the same two ends
// swapped give a different key.
std::string FlowKey(const sockaddr_storage& local, const sockaddr_storage& remote) {
  std::string key(2 * sizeof(sockaddr_storage), '\0');
  memcpy(key.data(), &local, sizeof local);
  memcpy(key.data() + sizeof local, &remote, sizeof remote);
  return key;
}

}  // namespace

TcpConnections::Seen TcpConnections::Retransmitted(const Packet& syn, uint32_t packet_id,
                                                   uint32_t* decision) {
  std::lock_guard lock(mutex_);
  auto flow = by_flow_.find(FlowKey(syn.source, syn.destination));
  if (flow == by_flow_.end()) return Seen::kNew;
  Connection& c = connections_.at(flow->second);
  // A different initial sequence number is a new connection on the same ends; filing it moves the
  // flow key to the new id.
  if (c.initial_sequence != syn.sequence) return Seen::kNew;
  if (c.decided) {
    *decision = c.decision;
    return Seen::kDecided;
  }
  // Retransmitted SYNs pile up here until Decide hands them back.
  c.held.push_back(packet_id);
  return Seen::kHeld;
}

bool TcpConnections::Full() const {
  std::lock_guard lock(mutex_);
  return pending_ >= kMaxPending;
}

std::optional<TcpConnections::Answer> TcpConnections::File(uint64_t id, const Packet& syn,
                                                           uint32_t packet_id) {
  std::lock_guard lock(mutex_);
  // Forgetting first keeps pending_ and by_flow_ from counting the old connection under this id.
  ForgetLocked(id);  // an id the device reuses names a new connection
  // Evicts from the smallest id, skipping undecided connections: with the map full and the first
  // two ids undecided, the third is forgotten. When none is decided the loop stops and the map
  // grows past kMaxKnown.
  while (connections_.size() >= kMaxKnown) {
    auto oldest = connections_.begin();
    while (oldest != connections_.end() && !oldest->second.decided) ++oldest;
    if (oldest == connections_.end()) break;
    ForgetLocked(oldest->first);
  }
  connections_[id] = {syn.source, syn.destination, syn.sequence, {packet_id}, false, 0};
  by_flow_[FlowKey(syn.source, syn.destination)] = id;
  ++pending_;
  // An early answer is handed back once and then erased.
  auto early = early_.find(id);
  if (early == early_.end()) return std::nullopt;
  Answer answer = early->second;
  early_.erase(early);
  return answer;
}

bool TcpConnections::KeepEarly(uint64_t id, const Answer& answer) {
  std::lock_guard lock(mutex_);
  if (connections_.count(id) != 0) return false;
  // The smallest id is dropped to make room.
  if (early_.size() >= kMaxEarly) early_.erase(early_.begin());
  early_[id] = answer;
  return true;
}

std::optional<sockaddr_storage> TcpConnections::PendingRemote(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.decided) return std::nullopt;
  return it->second.remote;
}

std::vector<uint32_t> TcpConnections::Decide(uint64_t id, uint32_t decision) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  // An unknown or already decided id returns nothing, so held SYNs are released only once.
  if (it == connections_.end() || it->second.decided) return {};
  it->second.decided = true;
  it->second.decision = decision;
  --pending_;
  // Moving the vector out leaves held empty, as Clear expects of decided connections.
  return std::move(it->second.held);
}

std::optional<std::pair<sockaddr_storage, sockaddr_storage>> TcpConnections::Endpoints(
    uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return std::make_pair(it->second.local, it->second.remote);
}

void TcpConnections::Forget(uint64_t id) {
  std::lock_guard lock(mutex_);
  ForgetLocked(id);
}

void TcpConnections::ForgetLocked(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // A newer connection on the same two ends may have taken the flow's key.
  auto flow = by_flow_.find(FlowKey(it->second.local, it->second.remote));
  // The flow key is erased only if it still names this id.
  if (flow != by_flow_.end() && flow->second == id) by_flow_.erase(flow);
  // Only undecided connections count in pending_.
  if (!it->second.decided) --pending_;
  connections_.erase(it);
}

std::vector<uint32_t> TcpConnections::Clear() {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> held;
  for (auto& [id, c] : connections_) held.insert(held.end(), c.held.begin(), c.held.end());
  connections_.clear();
  by_flow_.clear();
  early_.clear();
  pending_ = 0;
  return held;
}

}  // namespace filterdriver::netfilter
