/*
 * Loopback-only TCP helpers for tests: address builders, sockets that give up after 30 s instead
 * of blocking forever, and loops that send or receive whole buffers. Stream, SendStream,
 * RecvStream and StreamHash let a test push seeded pseudo-random bytes through a connection and
 * compare the hashes of both ends, or compare against a hash computed without any socket. TcpPeer
 * accepts on a thread of its own and starts one thread per accepted connection. Its destructor
 * must stop the acceptor before joining the serving threads, so that no thread is added while they
 * are being joined.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testing_support {
namespace {

constexpr int kSocketTimeoutS = 30;

void SetTimeouts(int fd) {
  timeval tv{kSocketTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Any family other than AF_INET is given the IPv6 length.
socklen_t LenOf(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

sockaddr_storage Loopback4(uint16_t port) {
  sockaddr_storage ss{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(port);
  in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

sockaddr_storage Loopback6(uint16_t port) {
  sockaddr_storage ss{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = in6addr_loopback;
  return ss;
}

uint16_t PortOf(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(addr).sin_port
                                         : reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

const sockaddr* Sa(const sockaddr_storage& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

int ConnectTo(const sockaddr_storage& addr) {
  const int fd = socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd);
  if (connect(fd, Sa(addr), LenOf(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenOn(const sockaddr_storage& addr, int backlog, sockaddr_storage* bound) {
  const int fd = socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd);
  socklen_t len = sizeof(*bound);
  if (bind(fd, Sa(addr), LenOf(addr)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Port 0 makes the kernel pick a free port, and getsockname reports it. Closing the listener
// releases the port, so a later connect to it is refused.
sockaddr_storage RefusingAddress() {
  sockaddr_storage bound{};
  const int fd = ListenOn(Loopback4(), 1, &bound);
  close(fd);
  return bound;
}

bool SendAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    // A zero or failed send ends the loop; the caller is not told how many bytes had already gone.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvExactly(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    const ssize_t n = recv(fd, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string RecvToEnd(int fd, bool* eof) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  // recv returns 0 at an orderly end and -1 on error or timeout, and that is what `eof` reports.
  if (eof != nullptr) *eof = n == 0;
  return out;
}

int EndOfStream(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
  }
  // errno is read right after the failing recv, before anything else can overwrite it.
  return n == 0 ? 0 : errno;
}

void CloseWithReset(int fd) {
  // Lingering with a zero timeout makes close drop unsent data and send a reset instead of a FIN.
  const linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(fd);
}

// The constructor sets the low bit of the seed, so the state is never zero; xorshift would stay at
// zero forever.
void Stream::Fill(uint8_t* out, size_t len) {
  for (size_t i = 0; i < len; i++) {
    // xorshift64: cheap enough to fill tens of MiB under the sanitizers.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    out[i] = static_cast<uint8_t>(state_);
  }
}

void Stream::Hash(const uint8_t* data, size_t len) {
  // 64-bit FNV-1a runs byte by byte and carries over between calls, so the hash does not depend on
  // how the bytes were split. A receiver hashing reads of any size matches a sender hashing 64 KiB
  // chunks.
  for (size_t i = 0; i < len; i++) hash_ = (hash_ ^ data[i]) * 1099511628211ull;
}

uint64_t SendStream(int fd, uint64_t seed, size_t total, std::atomic<size_t>* progress) {
  Stream stream(seed);
  std::vector<uint8_t> chunk(64 * 1024);
  for (size_t sent = 0; sent < total;) {
    const size_t len = std::min(chunk.size(), total - sent);
    stream.Fill(chunk.data(), len);
    stream.Hash(chunk.data(), len);
    for (size_t off = 0; off < len;) {
      const ssize_t n = send(fd, chunk.data() + off, len - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
      if (progress != nullptr) *progress += static_cast<size_t>(n);
    }
    sent += len;
  }
  return stream.hash();
}

// The seed is irrelevant here because only Hash is used. Each read is capped at `total - got`, so
// no byte past `total` is consumed.
uint64_t RecvStream(int fd, size_t total, std::chrono::microseconds pause) {
  Stream stream(0);
  std::vector<uint8_t> chunk(64 * 1024);
  for (size_t got = 0; got < total;) {
    const ssize_t n = recv(fd, chunk.data(), std::min(chunk.size(), total - got), 0);
    if (n <= 0) return 0;
    stream.Hash(chunk.data(), static_cast<size_t>(n));
    got += static_cast<size_t>(n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return stream.hash();
}

// This uses the same generator and chunking as SendStream, so for equal seed and total it returns
// the hash SendStream would report.
uint64_t StreamHash(uint64_t seed, size_t total) {
  Stream stream(seed);
  std::vector<uint8_t> chunk(64 * 1024);
  for (size_t done = 0; done < total; done += chunk.size()) {
    const size_t len = std::min(chunk.size(), total - done);
    stream.Fill(chunk.data(), len);
    stream.Hash(chunk.data(), len);
  }
  return stream.hash();
}

// The counter is sampled every 20 ms. With quiet_ms 100, it returns once five or more samples have
// shown no change. If `limit_ms` runs out first, it returns the last value seen anyway.
size_t WaitForStall(const std::atomic<size_t>& counter, int quiet_ms, int limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  size_t last = counter.load();
  auto last_change = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = counter.load();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change >= std::chrono::milliseconds(quiet_ms)) {
      break;
    }
  }
  return last;
}

TcpPeer::TcpPeer(std::function<void(int fd)> serve, const sockaddr_storage& addr)
    : serve_(std::move(serve)) {
  // The port is filled into `address_` from getsockname, so port 0 gets a real one. This happens
  // before the acceptor thread reads `listen_fd_`.
  listen_fd_ = ListenOn(addr, 64, &address_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpPeer::~TcpPeer() {
  // Shutting a listening socket down wakes the blocked accept.
  shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before the descriptor is closed, so accept never runs on a closed or
  // reused number.
  acceptor_.join();
  close(listen_fd_);
  for (auto& thread : threads_) thread.join();
}

void TcpPeer::AcceptLoop() {
  for (;;) {
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      // EAGAIN is what the 30 s receive timeout yields on accept; retrying keeps the listener
      // alive through idle periods. Any other error, as after shutdown, ends the loop.
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    SetTimeouts(fd);
    accepted_++;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(serve_, fd);
  }
}

// The descriptor is closed here because `serve` owns it.
void Echo(int fd) {
  char buf[64 * 1024];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    if (!SendAll(fd, buf, static_cast<size_t>(n))) break;
  }
  close(fd);
}

}  // namespace testing_support
