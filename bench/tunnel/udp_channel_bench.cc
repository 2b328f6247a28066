// Round trips per second through the tunnel (client, location server, echo target) and DNS
// queries per second through a DNS channel, each as a ratio to the same traffic sent directly;
// and, as the ceiling for the tunnel's shape, round trips through two plain forwarders.
// Loopback only; each figure stops after kCount exchanges or kLimit, whichever comes first.
// Prints one JSON line per figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/tunnel/udp_loopback.h"
#include "doze/client.h"

namespace {

using bench::BoundSocket;
using bench::Echo;
using bench::Loopback;
using bench::Readable;
using bench::Sa;
using bench::Server;
using Clock = std::chrono::steady_clock;
constexpr int kCount = 20000;
constexpr auto kLimit = std::chrono::seconds(10);
constexpr int kTimeoutMs = 1000;  // one exchange given up after this

// Runs `exchange` until kCount succeed or kLimit passes; exchanges per second.
double Rate(const std::function<bool()>& exchange, int* done) {
  const Clock::time_point start = Clock::now();
  *done = 0;
  while (*done < kCount && Clock::now() - start < kLimit) {
    if (!exchange()) break;
    (*done)++;
  }
  return *done / std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* figure, double tunnel, double direct, int count) {
  std::printf(
      "{\"figure\":\"%s\",\"tunnel_per_s\":%.0f,\"direct_per_s\":%.0f,\"ratio\":%.3f,"
      "\"exchanges\":%d}\n",
      figure, tunnel, direct, direct > 0 ? tunnel / direct : 0.0, count);
  std::fflush(stdout);
}

// A tunnel client whose deliveries wake the benchmark thread.
class Client {
 public:
  Client() {
    doze_client_ops_t ops = {};
    ops.udp_downstream = [](uint64_t, const sockaddr*, const void*, const uint8_t*, size_t) {
      std::lock_guard<std::mutex> lock(current_->mutex_);
      current_->delivered_++;
      current_->changed_.notify_one();
    };
    ops.dns_record = [](void*, const char*, const char*, uint16_t, uint16_t, uint32_t,
                        const sockaddr*) {};
    current_ = this;
    doze_client_init(&client_, &ops);
    if (doze_client_run(&client_) != 0) std::abort();
  }
  ~Client() { doze_client_close(&client_); }

  // Sends one datagram through the channel and waits for the reply.
  bool Exchange(bool dns, const sockaddr_in& server, const sockaddr_in& target,
                const std::vector<uint8_t>& payload) {
    int r = (dns ? doze_client_send_dns : doze_client_send_udp)(
        &client_, 1, Sa(server), Sa(target), payload.data(), payload.size(), "", 1);
    if (r != 0) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                           [&] { return delivered_ > 0; }))
      return false;
    delivered_--;
    return true;
  }

 private:
  static inline Client* current_ = nullptr;
  doze_client_t client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int delivered_ = 0;  // replies not yet taken; guarded by mutex_
};

bool DirectExchange(int fd, const sockaddr_in& to, const std::vector<uint8_t>& payload) {
  char buf[65536];
  if (sendto(fd, payload.data(), payload.size(), 0, Sa(to), sizeof(to)) < 0) return false;
  return Readable(fd, kTimeoutMs) && recv(fd, buf, sizeof(buf), 0) >= 0;
}

std::vector<uint8_t> DnsQuery() {
  std::vector<uint8_t> msg = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"bench", "test"}) {
    msg.push_back(static_cast<uint8_t>(std::strlen(label)));
    msg.insert(msg.end(), label, label + std::strlen(label));
  }
  msg.insert(msg.end(), {0, 0, 1, 0, 1});
  return msg;
}

// A loopback port free for UDP and TCP alike: dnsmasq listens on both and gives up when either
// is taken, and a free UDP port may well be some connection's TCP port.
sockaddr_in FreePortForBoth() {
  for (;;) {
    sockaddr_in addr;
    const int udp = BoundSocket(&addr);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const bool free = bind(tcp, Sa(addr), sizeof(addr)) == 0;
    close(tcp);
    close(udp);
    if (free) return addr;
  }
}

// dnsmasq answering bench.test from its own table on a free loopback port; killed at the end.
class Resolver {
 public:
  Resolver() {
    address_ = FreePortForBoth();
    const std::string port = "--port=" + std::to_string(ntohs(address_.sin_port));
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      execl("/usr/sbin/dnsmasq", "dnsmasq", "--no-daemon", "--conf-file=/dev/null", port.c_str(),
            "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
            "--address=/bench.test/198.51.100.1", "--pid-file=", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Resolver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Whether it answers within a few seconds of starting; at once false when it gave up.
  bool Ready() {
    sockaddr_in bound;
    int fd = BoundSocket(&bound);
    bool ready = false;
    for (int i = 0; i < 50 && !ready && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
      ready = DirectExchange(fd, address_, DnsQuery());
    close(fd);
    return ready;
  }
  const sockaddr_in& address() const { return address_; }

 private:
  sockaddr_in address_{};
  pid_t pid_ = -1;
};

// A plain UDP forwarder on its own thread: what arrives on its front socket goes on to `next`
// from its back socket, and what comes back there returns to the last sender on the front. Two
// of them in a row take the tunnel's path (two hops, six thread wake-ups a round trip) with
// nothing of its work: the ceiling any relay of that shape reaches on this machine.
class PlainRelay {
 public:
  explicit PlainRelay(const sockaddr_in& next)
      : next_(next),
        front_(BoundSocket(&address_)),
        back_(BoundSocket(&back_address_)),
        thread_([this] { Run(); }) {}
  ~PlainRelay() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  const sockaddr_in& address() const { return address_; }

 private:
  void Run() {
    std::vector<char> buf(65536);
    sockaddr_in sender{};
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof(sender);
        ssize_t n =
            recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n >= 0) sendto(back_, buf.data(), static_cast<size_t>(n), 0, Sa(next_), sizeof(next_));
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = recv(back_, buf.data(), buf.size(), 0);
        if (n >= 0)
          sendto(front_, buf.data(), static_cast<size_t>(n), 0, Sa(sender), sizeof(sender));
      }
    }
  }
  sockaddr_in next_;
  sockaddr_in address_;
  sockaddr_in back_address_;
  int front_;
  int back_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BenchUdpRoundTrips() {
  Echo echo;
  Server server(nullptr);
  Client client;
  const std::vector<uint8_t> payload(512, 0x5A);
  sockaddr_in bound;
  int fd = BoundSocket(&bound);
  int direct_count = 0;
  int tunnel_count = 0;

  int relays_count = 0;
  PlainRelay far(echo.address());
  PlainRelay near(far.address());

  double direct = Rate([&] { return DirectExchange(fd, echo.address(), payload); }, &direct_count);
  double tunnel =
      Rate([&] { return client.Exchange(false, server.address(), echo.address(), payload); },
           &tunnel_count);
  double relays = Rate([&] { return DirectExchange(fd, near.address(), payload); }, &relays_count);
  close(fd);
  Report("udp_round_trips_per_second", tunnel, direct, std::min(direct_count, tunnel_count));
  Report("udp_round_trips_two_plain_relays", relays, direct, std::min(direct_count, relays_count));
}

void BenchDnsQueries() {
  Resolver resolver;
  if (!resolver.Ready()) {
    std::printf("{\"figure\":\"dns_queries_per_second\",\"skipped\":\"dnsmasq did not answer\"}\n");
    return;
  }
  Server server(Sa(resolver.address()));
  Client client;
  const std::vector<uint8_t> query = DnsQuery();
  const sockaddr_in app_resolver = Loopback(53);
  sockaddr_in bound;
  int fd = BoundSocket(&bound);
  int direct_count = 0;
  int tunnel_count = 0;

  double direct =
      Rate([&] { return DirectExchange(fd, resolver.address(), query); }, &direct_count);
  double tunnel = Rate([&] { return client.Exchange(true, server.address(), app_resolver, query); },
                       &tunnel_count);
  close(fd);
  Report("dns_queries_per_second", tunnel, direct, std::min(direct_count, tunnel_count));
}

}  // namespace

int main() {
  BenchUdpRoundTrips();
  BenchDnsQueries();
  return 0;
}
