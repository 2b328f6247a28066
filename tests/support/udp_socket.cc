/*
 * Test-side UDP helpers: SocketAddress turns text into an IPv4 or IPv6 address, UdpSocket binds a
 * datagram socket to a kernel-chosen port, and UdpResponder runs a thread that answers each
 * datagram on its own socket. The reply is answer_(request), or the request itself when answer_ is
 * null. Setup and send failures abort the process. The destructor sets stop_ and joins, and the
 * loop notices within one 20 ms receive timeout.
 */
#include "tests/support/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

sockaddr_storage SocketAddress(const std::string& ip, uint16_t port) {
  sockaddr_storage storage{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // IPv4 is tried first; text that parses as neither family aborts.
  if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  } else {
    std::abort();
  }
  return storage;
}

UdpSocket::UdpSocket(const std::string& ip) {
  address_ = SocketAddress(ip, 0);
  socklen_t len = address_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  fd_ = socket(address_.ss_family, SOCK_DGRAM, 0);
  // getsockname replaces port 0 with the kernel-chosen port, so address() gives peers a reachable
  // address.
  if (fd_ < 0 || bind(fd_, address(), len) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0) {
    std::abort();
  }
}

UdpSocket::~UdpSocket() {
  close(fd_);
}

std::optional<Datagram> UdpSocket::Receive(int timeout_ms) {
  pollfd pfd = {fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
  Datagram datagram;
  // The 70000-byte buffer exceeds the 65535-byte UDP datagram limit, so nothing is truncated
  // before the resize to n.
  datagram.bytes.resize(70000);
  socklen_t len = sizeof(datagram.from);
  ssize_t n = recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&datagram.from), &len);
  if (n < 0) return std::nullopt;
  datagram.bytes.resize(static_cast<size_t>(n));
  return datagram;
}

void UdpSocket::SendTo(const sockaddr* to, const std::vector<uint8_t>& bytes) {
  socklen_t len = to->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // A short or failed send aborts rather than reporting back.
  if (sendto(fd_, bytes.data(), bytes.size(), 0, to, len) != static_cast<ssize_t>(bytes.size()))
    std::abort();
}

UdpResponder::UdpResponder(Answer answer, const std::string& ip)
    : socket_(ip), answer_(answer), thread_([this] {
        while (!stop_) {
          std::optional<Datagram> request = socket_.Receive(20);
          if (!request) continue;
          // Counted before the answer leaves: whoever has the answer sees it counted.
          answered_++;
          socket_.SendTo(reinterpret_cast<const sockaddr*>(&request->from),
                         answer_ ? answer_(request->bytes) : request->bytes);
        }
      }) {}

UdpResponder::~UdpResponder() {
  stop_ = true;
  thread_.join();
}

}  // namespace testing_support
