// What the UDP tunnel benchmarks share: loopback sockets, a UDP echo and the location server's UDP
// side, each on a thread of its own.
#ifndef BENCH_TUNNEL_UDP_LOOPBACK_H_
#define BENCH_TUNNEL_UDP_LOOPBACK_H_

#include "server/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace bench {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline const sockaddr* Sa(const sockaddr_in& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

// Binds a UDP socket to a kernel-chosen loopback port and reads the real port back into *bound.
// Any failure aborts, so callers never get a negative descriptor.
inline int BoundSocket(sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, Sa(addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  *bound = addr;
  return fd;
}

// True only when poll reports the descriptor ready within the time-out; both a time-out and a poll
// error give false.
inline bool Readable(int fd, int timeout_ms) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, timeout_ms) == 1;
}

// A blocking UDP echo on its own thread.
class Echo {
 public:
  // Members start in declaration order, so address_ and fd_ are set before the thread enters Run.
  Echo() : fd_(BoundSocket(&address_)), thread_([this] { Run(); }) {}
  // Run sees stop_ within its 20 ms poll. The descriptor is closed only after the join, so the
  // thread never uses it once closed.
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const sockaddr_in& address() const { return address_; }

 private:
  void Run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      if (!Readable(fd_, 20)) continue;
      sockaddr_storage from;
      socklen_t len = sizeof(from);
      ssize_t n =
          recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0)
        sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  sockaddr_in address_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The location server's UDP side on its own loop thread.
class Server {
 public:
  // Any failing setup step aborts. On success, address_ holds the port the kernel chose for the
  // listening socket.
  explicit Server(const sockaddr* dns) : server_(new server_udp_t()) {
    sockaddr_in listen = Loopback(0);
    int len = sizeof(address_);
    server_udp_config_t config;
    server_egress_policy_init(&egress_);
    server_credentials_init(&credentials_);
    server_replay_memory_init(&replay_, 60000, size_t{64} << 20);
    server_udp_config_init(&config, &egress_, &credentials_, &replay_, &stats_);
    if (server_egress_policy_add_rule(&egress_, "127.0.0.0/8", 1) != 0 ||
        uv_loop_init(&loop_) != 0 ||
        server_udp_init(server_, &loop_, Sa(listen), dns, &config) != 0 ||
        server_udp_getsockname(server_, reinterpret_cast<sockaddr*>(&address_), &len) != 0 ||
        uv_async_init(&loop_, &stop_, &Server::Stop) != 0)
      std::abort();
    // Lets Stop, which libuv calls on the loop thread, find the server to close.
    stop_.data = server_;
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  // The async send wakes the loop thread, where Stop closes the handles. The join waits for uv_run
  // to return, and only then are the loop and the server torn down.
  ~Server() {
    uv_async_send(&stop_);
    thread_.join();
    uv_loop_close(&loop_);
    delete server_;
    server_replay_memory_clear(&replay_);
  }
  const sockaddr_in& address() const { return address_; }

 private:
  static void Stop(uv_async_t* async) {
    server_udp_close(static_cast<server_udp_t*>(async->data), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(async), nullptr);
  }
  server_egress_policy_t egress_;  // opens loopback, where the bench's targets are
  server_credentials_t credentials_;
  server_replay_memory_t replay_;
  server_stats_t stats_{};
  server_udp_t* server_;
  uv_loop_t loop_;
  uv_async_t stop_;
  sockaddr_in address_{};
  std::thread thread_;
};

}  // namespace bench

#endif  // BENCH_TUNNEL_UDP_LOOPBACK_H_
