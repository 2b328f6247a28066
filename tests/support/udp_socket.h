#ifndef TESTS_SUPPORT_UDP_SOCKET_H_
#define TESTS_SUPPORT_UDP_SOCKET_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_storage from{};
};

// A blocking UDP socket on a loopback address and an ephemeral port, for a test thread that
// plays a server, a target or a resolver.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip = "127.0.0.1");
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  // One datagram, or nothing when none arrives within `timeout_ms`.
  std::optional<Datagram> Receive(int timeout_ms);
  void SendTo(const sockaddr* to, const std::vector<uint8_t>& bytes);

 private:
  int fd_ = -1;
  sockaddr_storage address_{};
};

// Answers every datagram on its socket from a thread of its own until destroyed; `answer` maps a
// request to its reply (the request itself by default: an echo).
class UdpResponder {
 public:
  using Answer = std::vector<uint8_t> (*)(const std::vector<uint8_t>& request);
  explicit UdpResponder(Answer answer = nullptr, const std::string& ip = "127.0.0.1");
  ~UdpResponder();

  const sockaddr* address() const { return socket_.address(); }
  int answered() const { return answered_; }

 private:
  UdpSocket socket_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// An IPv4 or IPv6 socket address from text; aborts on bad input, which is a test's own fault.
sockaddr_storage SocketAddress(const std::string& ip, uint16_t port);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_UDP_SOCKET_H_
