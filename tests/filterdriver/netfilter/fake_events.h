// A device side that records what a backend presents, with a selection and answers of the
// test's choosing.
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

  // Whether the device's rules present a flow of `protocol` (6 or 17) from `process_id`; by
  // default every one is (TCP as connect requests).
  std::function<bool(int protocol, uint32_t process_id, const sockaddr* remote)> presents =
      [](int, uint32_t, const sockaddr*) { return true; };
  // Called after a connect request is recorded (the test may answer it there).
  std::function<void(uint64_t id, const filterdriver::Flow& flow)> on_connect;
  // Called after a datagram is recorded.
  std::function<void(const Datagram& datagram)> on_datagram;

  uint64_t OnTcpConnectRequest(const filterdriver::Flow& flow) override {
    if (!presents(6, flow.process_id, reinterpret_cast<const sockaddr*>(&flow.remote))) return 0;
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

  // Kept connections: this device asks for none, so none of these may come.
  void OnTcpEstablished(uint64_t id, const sockaddr_storage&) override { Unexpected(id); }
  bool OnTcpData(uint64_t id, bool, const uint8_t*, size_t) override {
    Unexpected(id);
    return true;
  }
  void OnTcpCanInject(uint64_t id, bool) override { Unexpected(id); }
  void OnTcpClosed(uint64_t id) override {
    std::lock_guard lock(mutex_);
    tcp_closed_.push_back(id);
    changed_.notify_all();
  }
  void OnUdpConnect(uint64_t, const sockaddr*) override {}

  void OnUdpClosed(uint64_t id) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(id);
    changed_.notify_all();
  }

  // Taken when the datagram's socket belongs to a process the selection presents.
  bool OnUdpDatagram(uint64_t id, bool, const sockaddr* remote, const uint8_t* data,
                     size_t len) override {
    if (!presents(17, ProcessOf(id), remote)) return false;
    Datagram d{id, {}, std::vector<uint8_t>(data, data + len)};
    memcpy(&d.remote, remote,
           remote->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    {
      std::lock_guard lock(mutex_);
      datagrams_.push_back(d);
    }
    changed_.notify_all();
    if (on_datagram) on_datagram(d);
    return true;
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
  std::vector<uint64_t> tcp_closed() const { return Locked(tcp_closed_); }
  std::vector<uint64_t> unexpected() const { return Locked(unexpected_); }

  // Unlocked views for WaitUntil predicates.
  const std::vector<filterdriver::Flow>& connects_locked() const { return connects_; }
  const std::vector<Socket>& sockets_locked() const { return sockets_; }
  const std::vector<uint64_t>& closed_locked() const { return closed_; }
  const std::vector<Datagram>& datagrams_locked() const { return datagrams_; }
  const std::vector<uint64_t>& tcp_closed_locked() const { return tcp_closed_; }

 private:
  template <typename T>
  T Locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  uint32_t ProcessOf(uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const Socket& socket : sockets_) {
      if (socket.id == id) return socket.process_id;
    }
    return 0;
  }
  void Unexpected(uint64_t id) {
    std::lock_guard lock(mutex_);
    unexpected_.push_back(id);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_id_ = 1;
  std::vector<filterdriver::Flow> connects_;
  std::vector<uint64_t> connect_ids_;
  std::vector<Socket> sockets_;
  std::vector<uint64_t> closed_;
  std::vector<Datagram> datagrams_;
  std::vector<uint64_t> tcp_closed_;
  std::vector<uint64_t> unexpected_;
};

}  // namespace testing_support

#endif  // TESTS_FILTERDRIVER_NETFILTER_FAKE_EVENTS_H_
