// A device side that records what a backend presents, with rules and answers of the test's
// choosing.
#ifndef TESTS_FILTERDRIVER_NETFILTER_FAKE_EVENTS_H_
#define TESTS_FILTERDRIVER_NETFILTER_FAKE_EVENTS_H_

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "filterdriver/backend.h"

namespace testing_support {

class FakeEvents : public filterdriver::BackendEvents {
 public:
  struct Datagram {
    uint64_t id;
    sockaddr_storage remote;
    std::vector<uint8_t> bytes;
  };
  struct Socket {
    uint64_t id;
    uint32_t process_id;
    sockaddr_storage local;
  };

  // What the rules say; by default every flow is presented (TCP as connect requests).
  std::function<filterdriver::RuleMatch(int protocol, const sockaddr* remote)> rule =
      [](int protocol, const sockaddr*) {
        return filterdriver::RuleMatch{true, protocol == 6 ? 0x10u : 0x2u};
      };
  // Called after a connect request is recorded (the test may answer it there).
  std::function<void(uint64_t id, const filterdriver::Flow& flow)> on_connect;
  // Called after a datagram is recorded.
  std::function<void(const Datagram& datagram)> on_datagram;

  filterdriver::RuleMatch MatchRule(int protocol, const sockaddr* remote) override {
    return rule(protocol, remote);
  }

  uint64_t OnTcpConnectRequest(const filterdriver::Flow& flow) override {
    uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      connects_.push_back(flow);
      connect_ids_.push_back(id);
    }
    changed_.notify_all();
    if (on_connect) on_connect(id, flow);
    return id;
  }

  uint64_t OnUdpSocket(uint32_t process_id, const sockaddr_storage& local) override {
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    sockets_.push_back({id, process_id, local});
    changed_.notify_all();
    return id;
  }

  void OnUdpClosed(uint64_t id) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(id);
    changed_.notify_all();
  }

  void OnUdpDatagram(uint64_t id, bool, const sockaddr* remote, const uint8_t* data,
                     size_t len) override {
    Datagram d{id, {}, std::vector<uint8_t>(data, data + len)};
    memcpy(&d.remote, remote,
           remote->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    {
      std::lock_guard lock(mutex_);
      datagrams_.push_back(d);
    }
    changed_.notify_all();
    if (on_datagram) on_datagram(d);
  }

  // Waits until `ready` holds (checked under the lock) or `timeout` passes.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, ready);
  }

  // Copies, under the lock.
  std::vector<filterdriver::Flow> connects() const { return Locked(connects_); }
  std::vector<uint64_t> connect_ids() const { return Locked(connect_ids_); }
  std::vector<Socket> sockets() const { return Locked(sockets_); }
  std::vector<uint64_t> closed() const { return Locked(closed_); }
  std::vector<Datagram> datagrams() const { return Locked(datagrams_); }

  // Unlocked views for WaitUntil predicates.
  const std::vector<filterdriver::Flow>& connects_locked() const { return connects_; }
  const std::vector<Socket>& sockets_locked() const { return sockets_; }
  const std::vector<uint64_t>& closed_locked() const { return closed_; }
  const std::vector<Datagram>& datagrams_locked() const { return datagrams_; }

 private:
  template <typename T>
  T Locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_id_ = 1;
  std::vector<filterdriver::Flow> connects_;
  std::vector<uint64_t> connect_ids_;
  std::vector<Socket> sockets_;
  std::vector<uint64_t> closed_;
  std::vector<Datagram> datagrams_;
};

}  // namespace testing_support

#endif  // TESTS_FILTERDRIVER_NETFILTER_FAKE_EVENTS_H_
