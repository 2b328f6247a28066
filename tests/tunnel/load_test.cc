// The tunnel under load, through the location-server program: many connections at once and many
// one after another, every byte checked, nothing left behind; and the server killed mid-stream.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/live_heap.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::Loopback4;
using testing_support::Stream;
using testing_support::StreamHash;
using testing_support::TcpPeer;
using testing_support::TunnelHost;
using Clock = std::chrono::steady_clock;

constexpr int kCloseWaitMs = 60000;

// location-server as its own process, its standard error in a file (a pipe nobody reads would
// fill with its relay lines and stall it).
class ServerProcess {
 public:
  ServerProcess() {
    char path[] = "/tmp/zudere-load-XXXXXX";
    const int log_fd = mkstemp(path);
    log_path_ = path;
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(log_fd, 2);
      // The targets are on loopback, which a deployed server refuses.
      execl(LOCATION_SERVER_PATH, LOCATION_SERVER_PATH, "--listen", "127.0.0.1:0", "--allow",
            "127.0.0.0/8", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(log_fd);
    const std::string marker = "Listening on 127.0.0.1:";
    for (int i = 0; i < 500 && port_ == 0; i++) {
      const std::string text = Log();
      const size_t at = text.find(marker);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(text.substr(at + marker.size())));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_NE(port_, 0) << Log();
  }
  ~ServerProcess() {
    if (pid_ > 0) Stop(SIGKILL);
    unlink(log_path_.c_str());
  }

  sockaddr_storage address() const { return Loopback4(port_); }

  // Signals the program and returns its exit status.
  int Stop(int signum) {
    kill(pid_, signum);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

// An echo target on one thread over poll, so that thousands of connections do not cost thousands
// of threads (which the thread sanitizer cannot hold).
class PollEcho {
 public:
  PollEcho() {
    listen_fd_ = testing_support::ListenOn(Loopback4(), 4096, &address_);
    fcntl(listen_fd_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~PollEcho() {
    stop_ = true;
    thread_.join();
    for (const Conn& conn : conns_) close(conn.fd);
    close(listen_fd_);
  }
  const sockaddr_storage& address() const { return address_; }
  int accepted() const { return accepted_; }

 private:
  struct Conn {
    int fd;
    std::string pending;  // read, not yet written back
  };

  void Run() {
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      std::vector<pollfd> pfds{{listen_fd_, POLLIN, 0}};
      for (const Conn& conn : conns_) {
        pfds.push_back({conn.fd, static_cast<short>(conn.pending.empty() ? POLLIN : POLLOUT), 0});
      }
      if (poll(pfds.data(), pfds.size(), 50) <= 0) continue;
      if (pfds[0].revents & POLLIN) Accept();
      std::vector<Conn> kept;
      for (size_t i = 1; i < pfds.size(); i++) {
        Conn& conn = conns_[i - 1];
        bool open = true;
        if (pfds[i].revents & POLLOUT) {
          const ssize_t n = send(conn.fd, conn.pending.data(), conn.pending.size(), MSG_NOSIGNAL);
          if (n > 0) conn.pending.erase(0, static_cast<size_t>(n));
          open = n > 0 || errno == EAGAIN;
        } else if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = recv(conn.fd, buf.data(), buf.size(), 0);
          if (n > 0) conn.pending.assign(buf.data(), static_cast<size_t>(n));
          open = n > 0 || (n < 0 && errno == EAGAIN);
        }
        if (open) {
          kept.push_back(std::move(conn));
        } else {
          close(conn.fd);
        }
      }
      // Accepted during this round: after the ones polled.
      for (size_t i = pfds.size() - 1; i < conns_.size(); i++) kept.push_back(std::move(conns_[i]));
      conns_ = std::move(kept);
    }
  }

  void Accept() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      accepted_++;
      conns_.push_back({fd, {}});
    }
  }

  int listen_fd_ = -1;
  sockaddr_storage address_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<Conn> conns_;  // the echo thread's only
  std::thread thread_;
};

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Waits until the process holds `expected` descriptors (the target and the server close theirs a
// little after the client is done); returns the last count.
size_t SettleDescriptors(size_t expected) {
  size_t now = OpenDescriptors();
  for (int i = 0; i < 500 && now != expected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = OpenDescriptors();
  }
  return now;
}

// The descriptor count once it has stopped moving for a fifth of a second.
size_t StableDescriptors() {
  size_t last = OpenDescriptors();
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t now = OpenDescriptors();
    if (now == last) break;
    last = now;
  }
  return last;
}

size_t CountLines(const std::string& text, const std::string& prefix) {
  size_t count = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    count += at == 0 || text[at - 1] == '\n';
  }
  return count;
}

// One application connection: sends `total` bytes of its stream and expects them echoed.
struct Flow {
  int fd = -1;
  uint64_t seed = 0;
  size_t sent = 0;
  size_t received = 0;
  Stream tx{1};
  Stream rx{0};
};

// Runs `count` flows at once over poll until each got its bytes back; returns how many did, each
// with the right hash.
int RunConcurrently(const sockaddr_storage& listener, int count, size_t total) {
  std::vector<Flow> flows(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    Flow& flow = flows[static_cast<size_t>(i)];
    flow.seed = static_cast<uint64_t>(i) + 1000;
    flow.tx = Stream(flow.seed);
    flow.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(flow.fd, testing_support::Sa(listener), sizeof(sockaddr_in));
  }
  std::vector<uint8_t> chunk(16 * 1024);
  int done = 0;
  int intact = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (done < count && Clock::now() < deadline) {
    std::vector<pollfd> pfds;
    std::vector<Flow*> owners;
    for (Flow& flow : flows) {
      if (flow.fd < 0) continue;
      pfds.push_back({flow.fd, static_cast<short>(POLLIN | (flow.sent < total ? POLLOUT : 0)), 0});
      owners.push_back(&flow);
    }
    if (poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < pfds.size(); i++) {
      Flow& flow = *owners[i];
      if ((pfds[i].revents & POLLOUT) && flow.sent < total) {
        // The stream is made in the order it is sent, so a short send refills from where it was.
        const size_t len = std::min(chunk.size(), total - flow.sent);
        Stream probe = flow.tx;
        probe.Fill(chunk.data(), len);
        const ssize_t n = send(flow.fd, chunk.data(), len, MSG_NOSIGNAL);
        if (n > 0) {
          flow.tx.Fill(chunk.data(), static_cast<size_t>(n));
          flow.sent += static_cast<size_t>(n);
        }
      }
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(flow.fd, chunk.data(), chunk.size(), 0);
        if (n > 0) {
          flow.rx.Hash(chunk.data(), static_cast<size_t>(n));
          flow.received += static_cast<size_t>(n);
        }
        if (n == 0 || (n < 0 && errno != EAGAIN) || flow.received >= total) {
          intact += flow.received == total && flow.rx.hash() == StreamHash(flow.seed, total);
          close(flow.fd);
          flow.fd = -1;
          done++;
        }
      }
    }
  }
  for (Flow& flow : flows) {
    if (flow.fd >= 0) close(flow.fd);
  }
  return intact;
}

// One connection after another, each with a stream of its own, echoed and checked.
int RunSequentially(const sockaddr_storage& listener, int count, size_t total) {
  std::vector<uint8_t> out(total);
  std::vector<uint8_t> back(total);
  int intact = 0;
  for (int i = 0; i < count; i++) {
    const int fd = testing_support::ConnectTo(listener);
    if (fd < 0) continue;
    Stream stream(static_cast<uint64_t>(i) + 1);
    stream.Fill(out.data(), total);
    intact += testing_support::SendAll(fd, out.data(), total) &&
              testing_support::RecvExactly(fd, back.data(), total) && back == out;
    close(fd);
  }
  return intact;
}

TEST(TunnelLoad, ManyConnectionsAtOnceAndInTurnArriveIntactAndLeaveNothingBehind) {
  constexpr int kConcurrent = 1000;
  constexpr int kSequential = 10000;
  ServerProcess server;
  PollEcho target;
  TunnelHost host;
  host.server = server.address();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  const auto start = Clock::now();
  EXPECT_EQ(RunConcurrently(host.Listener4(), kConcurrent, 64 * 1024), kConcurrent);
  ASSERT_TRUE(host.WaitClosed(kConcurrent, kCloseWaitMs));
  const auto concurrent_done = Clock::now();

  // Measured once the pool of buffers has seen the busiest moment it will see.
  const size_t descriptors = StableDescriptors();
  const size_t heap = testing_support::LiveHeapBytes();
  EXPECT_EQ(RunSequentially(host.Listener4(), kSequential, 1024), kSequential);
  ASSERT_TRUE(host.WaitClosed(kConcurrent + kSequential, kCloseWaitMs));
  const auto sequential_done = Clock::now();
  EXPECT_EQ(SettleDescriptors(descriptors), descriptors);
  const size_t heap_after = testing_support::LiveHeapBytes();
  EXPECT_LT(heap_after, heap + (4u << 20)) << "live heap grew by " << (heap_after - heap);
  host.Close();

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const std::string log = server.Log();
  EXPECT_EQ(target.accepted(), kConcurrent + kSequential);
  // A line for each would flood the log: the server writes them at a few a second.
  EXPECT_LT(CountLines(log, "relay tcp "), static_cast<size_t>(kConcurrent + kSequential));
  std::printf(
      "%d concurrent in %.1f s, %d sequential in %.1f s; live heap %+.2f MiB, %zu descriptors\n",
      kConcurrent, std::chrono::duration<double>(concurrent_done - start).count(), kSequential,
      std::chrono::duration<double>(sequential_done - concurrent_done).count(),
      (static_cast<double>(heap_after) - static_cast<double>(heap)) / (1 << 20), descriptors);
}

// The server dies while every connection is busy: each one ends, the client lets go of all, and
// nothing of the server is left running.
TEST(TunnelLoad, AServerKilledMidStreamEndsEveryConnection) {
  constexpr int kStreams = 50;
  ServerProcess server;
  TcpPeer target([](int fd) {
    const std::vector<uint8_t> chunk(16 * 1024, 0x33);
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    close(fd);
  });
  TunnelHost host;
  host.server = server.address();
  host.target = target.address();
  testing_support::StderrCapture log;
  ASSERT_EQ(host.Run(), 0);

  std::vector<int> apps;
  std::vector<uint8_t> chunk(16 * 1024);
  for (int i = 0; i < kStreams; i++) {
    const int fd = testing_support::ConnectTo(host.Listener4());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::RecvExactly(fd, chunk.data(), chunk.size()));
    apps.push_back(fd);
  }
  EXPECT_TRUE(WIFSIGNALED(server.Stop(SIGKILL)));

  int ended = 0;
  for (int fd : apps) {
    bool eof = false;
    testing_support::RecvToEnd(fd, &eof);  // end-of-file or reset: either way it ends
    ended++;
    close(fd);
  }
  EXPECT_EQ(ended, kStreams);
  EXPECT_TRUE(host.WaitClosed(kStreams, kCloseWaitMs));
  host.Close();
  EXPECT_EQ(host.conn_closed_calls(), kStreams);
  // A connection the kernel reset says so in the one line its read error gives; one that saw an
  // orderly end says nothing. Nothing else is logged.
  const std::string text = log.Take();
  const size_t resets = CountLines(text, "[WARN] (client/client_conn.c:");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(resets)) << text;
  EXPECT_EQ(CountLines(text, "[WARN]"), resets) << text;
  size_t read_errors = 0;
  for (size_t at = text.find("upstream read error: -104 connection reset by peer");
       at != std::string::npos;
       at = text.find("upstream read error: -104 connection reset by peer", at + 1)) {
    read_errors++;
  }
  EXPECT_EQ(read_errors, resets) << text;
  std::printf("%d streams: %zu ended by a reset, %zu by an orderly end\n", kStreams, resets,
              kStreams - resets);
}

}  // namespace
