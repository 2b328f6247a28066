// Resident memory of the tunnel client before it starts, once it runs, and with kChannels UDP
// channels open and idle, each opened by one datagram that an echo answers through the location
// server. The server and the echo run in a forked child, so that the figures are the client's
// alone. Loopback only; bounded in channels and time. Prints one JSON line.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/tunnel/udp_loopback.h"
#include "doze/client.h"

namespace {

using bench::Loopback;
using bench::Sa;
using Clock = std::chrono::steady_clock;
constexpr int kChannels = 1000;
constexpr auto kReplyLimit = std::chrono::seconds(10);  // for sending and for the replies
constexpr auto kIdle = std::chrono::milliseconds(200);
constexpr int kPeersStartMs = 5000;
constexpr size_t kPayloadBytes = 64;
constexpr int kWindow = 50;

struct Memory {
  long rss_kb = 0;
  long hwm_kb = 0;
};

Memory ReadMemory() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) memory.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) memory.hwm_kb = std::stol(line.substr(6));
  }
  return memory;
}

// The location server and the echo in a child process, killed and reaped when this goes.
class Peers {
 public:
  Peers() {
    int fds[2];
    const pid_t parent = getpid();
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(fds[0]);
      RunChild(parent, fds[1]);
    }
    close(fds[1]);
    ready_ = bench::Readable(fds[0], kPeersStartMs) &&
             read(fds[0], addresses_, sizeof(addresses_)) == sizeof(addresses_);
    close(fds[0]);
  }
  ~Peers() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  const sockaddr_in& server() const { return addresses_[0]; }
  const sockaddr_in& echo() const { return addresses_[1]; }

 private:
  // Serves until killed; it dies with this process too.
  [[noreturn]] static void RunChild(pid_t parent, int ready_fd) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    bench::Echo echo;
    bench::Server server(nullptr);
    const sockaddr_in addresses[2] = {server.address(), echo.address()};
    if (write(ready_fd, addresses, sizeof(addresses)) != sizeof(addresses)) _exit(1);
    close(ready_fd);
    for (;;) pause();
  }
  pid_t pid_ = -1;
  bool ready_ = false;
  sockaddr_in addresses_[2] = {};
};

std::atomic<int> replies{0};

// Opens kChannels channels, one token each, with at most kWindow datagrams unanswered: a larger
// burst overflows the receive buffer of the server's listening socket, and a channel whose hello
// is lost closes again after its hello time-out. Waits out a full queue too. Returns the number
// sent.
int OpenChannels(doze_client_t* client, const Peers& peers, Clock::time_point deadline) {
  const std::vector<uint8_t> payload(kPayloadBytes, 0x5A);
  int sent = 0;
  while (sent < kChannels && Clock::now() < deadline) {
    int r = UV_ENOBUFS;
    if (sent - replies < kWindow)
      r = doze_client_send_udp(client, static_cast<uint64_t>(sent) + 1, Sa(peers.server()),
                               Sa(peers.echo()), payload.data(), payload.size(), "", 1);
    if (r == 0) {
      sent++;
    } else if (r == UV_ENOBUFS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      break;
    }
  }
  return sent;
}

void WaitForReplies(int expected, Clock::time_point deadline) {
  while (replies < expected && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  Peers peers;
  if (!peers.ready()) {
    std::fprintf(stderr, "the location server and echo did not start\n");
    return 1;
  }
  const Memory before = ReadMemory();

  doze_client_ops_t ops = {};
  ops.udp_downstream = [](uint64_t, const sockaddr*, const void*, const uint8_t*, size_t) {
    replies++;
  };
  ops.dns_record = [](void*, const char*, const char*, uint16_t, uint16_t, uint32_t,
                      const sockaddr*) {};
  doze_client_t client;
  doze_client_init(&client, &ops);
  if (doze_client_run(&client) != 0) std::abort();
  const Memory running = ReadMemory();

  const Clock::time_point deadline = Clock::now() + kReplyLimit;
  const int sent = OpenChannels(&client, peers, deadline);
  WaitForReplies(sent, deadline);
  std::this_thread::sleep_for(kIdle);
  const Memory idle = ReadMemory();
  doze_client_close(&client);

  std::printf(
      "{\"figure\":\"client_memory_1000_idle_udp_channels\",\"channels\":%d,\"replies\":%d,"
      "\"rss_before_kb\":%ld,\"rss_running_kb\":%ld,\"rss_idle_channels_kb\":%ld,"
      "\"hwm_kb\":%ld,\"per_channel_bytes\":%ld}\n",
      sent, replies.load(), before.rss_kb, running.rss_kb, idle.rss_kb, idle.hwm_kb,
      sent > 0 ? (idle.rss_kb - running.rss_kb) * 1024 / sent : 0L);
  return 0;
}
