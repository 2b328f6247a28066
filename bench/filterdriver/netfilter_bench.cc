// Lab figures of the netfilter backend (root): in a client namespace joined to a world one,
// the added latency of connect() for connections let through, the cost of finding the process
// of a connection, and the UDP datagrams per second presented and decided. Each figure is
// printed as one JSON line with its baseline measured in the same run.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filterdriver/netfilter/netfilter_backend.h"
#include "filterdriver/netfilter/process_finder.h"
#include "filterdriver/netfilter/socket_diag.h"
#include "tests/filterdriver/netfilter/fake_events.h"
#include "tests/support/namespace_pair.h"

namespace {

using filterdriver::netfilter::NetfilterBackend;
using filterdriver::netfilter::ProcessFinder;
using filterdriver::netfilter::SocketDiag;
using testing_support::FakeEvents;
using testing_support::NamespacePair;
using Clock = std::chrono::steady_clock;

constexpr int kConnects = 2000;
constexpr int kLookups = 500;
constexpr int kClients = 100;
constexpr int kPerClient = 20;
constexpr int kDatagrams = 20000;
constexpr int kWindow = 256;  // datagrams in flight at most
constexpr auto kUdpLimit = std::chrono::seconds(20);
constexpr uint32_t kOtherOpener = 0x7ffffff0;

const sockaddr* Sa(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}
socklen_t Len(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}
sockaddr_storage LocalOf(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s;
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Percentiles {
  double p50;
  double p99;
};

Percentiles Of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// A world listener that accepts until stopped and closes each connection once the client has
// reset it: closing first would leave a TIME_WAIT that a later connection reusing the port
// meets, costing it a one-second retransmission.
class Acceptor {
 public:
  explicit Acceptor(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  ~Acceptor() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void Loop() {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[0].revents != 0) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// connect() times to `to`, each on a new socket.
std::vector<double> ConnectTimes(const sockaddr_storage& to, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto start = Clock::now();
    int r = connect(fd, Sa(to), Len(to));
    auto took = Clock::now() - start;
    if (r == 0)
      times.push_back(Micros(took));
    else
      fprintf(stderr, "connect: %s\n", strerror(errno));
    // Reset instead of TIME_WAIT so the run does not exhaust local ports.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  return times;
}

struct Rate {
  double per_second;
  double p99_us;  // of the connect() calls
};

// Connections per second with kClients threads connecting at once, kPerClient each.
Rate ConnectRate(const sockaddr_storage& to) {
  std::vector<std::thread> clients;
  std::mutex mutex;
  std::vector<double> all;
  auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::vector<double> times = ConnectTimes(to, kPerClient);
      std::lock_guard lock(mutex);
      all.insert(all.end(), times.begin(), times.end());
    });
  }
  for (std::thread& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {all.size() / seconds, Of(all).p99};
}

void PrintConnect(const char* name, const std::vector<double>& base,
                  const std::vector<double>& with) {
  Percentiles b = Of(base), w = Of(with);
  printf(
      "{\"figure\":\"%s\",\"connects\":%zu,\"baseline_p50_us\":%.1f,\"baseline_p99_us\":%.1f,"
      "\"p50_us\":%.1f,\"p99_us\":%.1f,\"added_p50_us\":%.1f,\"added_p99_us\":%.1f,"
      "\"ratio_p50\":%.2f}\n",
      name, with.size(), b.p50, b.p99, w.p50, w.p99, w.p50 - b.p50, w.p99 - b.p99, w.p50 / b.p50);
}

// Socket look-up and process search for `count` live connections; `warm` keeps one finder
// (as the backend does), otherwise each search starts with an empty cache (a full scan).
std::vector<double> AttributionTimes(const sockaddr_storage& to, int count, bool warm) {
  auto diag = SocketDiag::Open();
  auto shared = std::make_unique<ProcessFinder>();
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, Sa(to), Len(to)) != 0) {
      close(fd);
      continue;
    }
    sockaddr_storage local = LocalOf(fd);
    ProcessFinder fresh;
    ProcessFinder& finder = warm ? *shared : fresh;
    auto start = Clock::now();
    auto socket = diag->Find(IPPROTO_TCP, Sa(local), Sa(to));
    uint32_t pid = socket ? finder.Find(*socket).process_id : 0;
    auto took = Clock::now() - start;
    if (pid == static_cast<uint32_t>(getpid())) times.push_back(Micros(took));
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  return times;
}

// Datagrams per second from one socket to `to` with at most kWindow in flight; `done`
// counts those handled (received, or presented and decided). Datagrams that stay unhandled
// for kLost (dropped on the way) stop counting against the window.
double DatagramRate(const sockaddr_storage& to, const std::atomic<int>& done) {
  constexpr auto kLost = std::chrono::milliseconds(20);
  int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int base = done.load();
  auto start = Clock::now();
  auto progress_at = start;
  int sent = 0, lost = 0, last = 0;
  while (sent < kDatagrams && Clock::now() - start < kUdpLimit) {
    int handled = done.load() - base;
    if (handled != last) {
      last = handled;
      progress_at = Clock::now();
    } else if (Clock::now() - progress_at > kLost) {
      lost = sent - handled;
      progress_at = Clock::now();
    }
    if (sent - handled - lost < kWindow) {
      if (sendto(fd, "datagram", 8, 0, Sa(to), Len(to)) == 8) ++sent;
    } else {
      std::this_thread::yield();
    }
  }
  // The last window drains.
  auto end = Clock::now();
  while (done.load() - base < sent && Clock::now() - end < kLost) {
    std::this_thread::yield();
    if (done.load() - base != last) {
      last = done.load() - base;
      end = Clock::now();
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return (done.load() - base) / seconds;
}

// Counts datagrams arriving at a world socket.
class Counter {
 public:
  explicit Counter(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  ~Counter() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const std::atomic<int>& count() const { return count_; }

 private:
  void Loop() {
    char buf[64];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++count_;
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

int Bound(int type, const std::string& ip) {
  sockaddr_storage a = testing_support::SocketAddress(ip, 0);
  int fd = socket(a.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, Sa(a), Len(a)) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 1024) != 0) return -1;
  return fd;
}

int RunFamily(const NamespacePair& pair, const std::string& world_ip, const char* family) {
  int listener, receiver;
  {
    NamespacePair::Enter world(pair.world());
    listener = Bound(SOCK_STREAM, world_ip);
    receiver = Bound(SOCK_DGRAM, world_ip);
  }
  if (listener < 0 || receiver < 0) return 1;
  sockaddr_storage tcp_to = LocalOf(listener);
  sockaddr_storage udp_to = LocalOf(receiver);
  Acceptor acceptor(listener);
  Counter counter(receiver);
  // Warm up neighbour tables and caches: the first packets to an unresolved neighbour are lost.
  ConnectTimes(tcp_to, 50);
  (void)DatagramRate(udp_to, counter.count());

  std::vector<double> base = ConnectTimes(tcp_to, kConnects);
  std::string name = std::string("connect_unseen_") + family;
  {
    FakeEvents events;
    events.presents = [](int, uint32_t, const sockaddr*) { return false; };
    NetfilterBackend backend;
    if (!backend.Start(&events, kOtherOpener)) return 1;
    PrintConnect(name.c_str(), base, ConnectTimes(tcp_to, kConnects));
  }
  {
    FakeEvents events;
    NetfilterBackend backend;
    events.on_connect = [&backend](uint64_t id, const filterdriver::Flow& flow) {
      backend.CompleteConnect(id, false, Sa(flow.remote), false);
    };
    if (!backend.Start(&events, kOtherOpener)) return 1;
    name = std::string("connect_presented_accepted_") + family;
    PrintConnect(name.c_str(), base, ConnectTimes(tcp_to, kConnects));
    Rate rate = ConnectRate(tcp_to);
    backend.Stop();
    Rate base_rate = ConnectRate(tcp_to);
    printf(
        "{\"figure\":\"connections_per_second_presented_accepted_%s\",\"clients\":%d,"
        "\"per_second\":%.0f,\"p99_us\":%.0f,\"baseline_per_second\":%.0f,"
        "\"baseline_p99_us\":%.0f,\"ratio\":%.3f}\n",
        family, kClients, rate.per_second, rate.p99_us, base_rate.per_second, base_rate.p99_us,
        rate.per_second / base_rate.per_second);
  }
  for (bool warm : {true, false}) {
    Percentiles a = Of(AttributionTimes(tcp_to, kLookups, warm));
    Percentiles c = Of(base);
    printf(
        "{\"figure\":\"attribution_%s_%s\",\"lookups\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f,"
        "\"connect_baseline_p50_us\":%.1f,\"ratio_to_connect_p50\":%.2f}\n",
        warm ? "warm" : "cold_full_scan", family, kLookups, a.p50, a.p99, c.p50, a.p50 / c.p50);
  }

  double base_rate = DatagramRate(udp_to, counter.count());
  {
    FakeEvents events;
    NetfilterBackend backend;
    std::atomic<int> decided{0};
    events.on_datagram = [&](const FakeEvents::Datagram& d) {
      if (backend.InjectUdpSend(d.id, Sa(d.remote), d.bytes.data(), d.bytes.size())) ++decided;
    };
    if (!backend.Start(&events, kOtherOpener)) return 1;
    double rate = DatagramRate(udp_to, decided);
    printf(
        "{\"figure\":\"udp_presented_and_sent_%s\",\"datagrams\":%d,\"per_second\":%.0f,"
        "\"baseline_per_second\":%.0f,\"ratio\":%.3f}\n",
        family, kDatagrams, rate, base_rate, rate / base_rate);
  }
  fflush(stdout);
  return 0;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "netfilter_bench needs root to make network namespaces\n");
    return 2;
  }
  std::string error;
  std::unique_ptr<NamespacePair> pair = NamespacePair::Create(&error);
  if (!pair) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  NamespacePair::Enter client(pair->client());
  int r = RunFamily(*pair, NamespacePair::kWorld4, "ipv4");
  if (r == 0) r = RunFamily(*pair, NamespacePair::kWorld6, "ipv6");
  return r;
}
