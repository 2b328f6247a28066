#ifndef TESTS_SUPPORT_LOOPBACK_H_
#define TESTS_SUPPORT_LOOPBACK_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Loopback addresses only: nothing a test does leaves the machine.
sockaddr_storage Loopback4(uint16_t port = 0);
sockaddr_storage Loopback6(uint16_t port = 0);
uint16_t PortOf(const sockaddr_storage& addr);
const sockaddr* Sa(const sockaddr_storage& addr);

// Blocking sockets with a 30 s send and receive limit, so that a fault fails a test instead of
// hanging it. -1 on failure.
int ConnectTo(const sockaddr_storage& addr);
int ListenOn(const sockaddr_storage& addr, int backlog, sockaddr_storage* bound);
// An address nothing listens on: a port that was bound and released.
sockaddr_storage RefusingAddress();

bool SendAll(int fd, const void* data, size_t len);
bool RecvExactly(int fd, void* data, size_t len);
// Reads until end-of-file or error; `eof` tells which.
std::string RecvToEnd(int fd, bool* eof = nullptr);
// Reads and drops until the stream ends: 0 for an orderly end, else the errno of the read that
// failed (ECONNRESET for a reset).
int EndOfStream(int fd);
// Closes with a reset instead of an orderly end.
void CloseWithReset(int fd);

// A stream of pseudo-random bytes whose FNV-1a hash both ends compute as it flows.
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed | 1) {}
  void Fill(uint8_t* out, size_t len);
  void Hash(const uint8_t* data, size_t len);
  uint64_t hash() const { return hash_; }

 private:
  uint64_t state_;
  uint64_t hash_ = 14695981039346656037ull;
};

// Sends `total` bytes of Stream(seed); returns their hash, or 0 when sending failed. `progress`
// counts the bytes handed to the kernel.
uint64_t SendStream(int fd, uint64_t seed, size_t total, std::atomic<size_t>* progress = nullptr);
// Receives exactly `total` bytes, sleeping `pause` after each read to play a slow reader;
// returns their hash, or 0 when the stream ended early.
uint64_t RecvStream(int fd, size_t total,
                    std::chrono::microseconds pause = std::chrono::microseconds(0));
uint64_t StreamHash(uint64_t seed, size_t total);

// Waits until `counter` has not moved for `quiet_ms`, at most `limit_ms` in all; returns its value.
size_t WaitForStall(const std::atomic<size_t>& counter, int quiet_ms, int limit_ms);

// A blocking loopback listener that hands every accepted connection to `serve` on a thread of its
// own; `serve` owns the descriptor. Destruction stops accepting and joins every thread.
class TcpPeer {
 public:
  explicit TcpPeer(std::function<void(int fd)> serve, const sockaddr_storage& addr = Loopback4());
  ~TcpPeer();
  const sockaddr_storage& address() const { return address_; }
  int accepted() const { return accepted_; }

 private:
  void AcceptLoop();

  std::function<void(int)> serve_;
  sockaddr_storage address_{};
  int listen_fd_ = -1;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Echoes until end-of-file, then closes.
void Echo(int fd);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOOPBACK_H_
