// The location server and ss-server holding the same number of relayed TCP sessions and UDP
// channels on loopback: resident memory per session and per channel, each program's own (ss-local
// stands in front of ss-server as its client, and is not counted); and what a greeting costs the
// location server at its session cap with few and with many sessions held. Bounded: every step
// stops after its count or 20 s; the programs are killed at the end. Prints a Markdown table and
// one JSON line per figure.
//
//   server_memory_bench LOCATION_SERVER SS_SERVER SS_LOCAL [SESSIONS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/hello.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStepLimit = std::chrono::seconds(20);
constexpr const char* kPassword = "bench-password";
constexpr const char* kCipher = "chacha20-ietf-poly1305";

// The programs started and not yet reaped: a failure kills them before it exits.
std::vector<pid_t> running;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "server_memory_bench: %s\n", what.c_str());
  for (pid_t pid : running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::exit(1);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

const sockaddr* Sa(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return ntohs(address.sin_port);
}

// A port free now for TCP and UDP alike, for a program to listen on.
uint16_t FreePort() {
  for (int attempt = 0; attempt < 100; attempt++) {
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Loopback(0);
    bool free = bind(tcp, Sa(address), sizeof(address)) == 0;
    const uint16_t port = free ? PortOf(tcp) : 0;
    address = Loopback(port);
    free = free && bind(udp, Sa(address), sizeof(address)) == 0;
    close(tcp);
    close(udp);
    if (free) return port;
  }
  Fail("no free port");
}

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A program of the comparison, its output in /dev/null, killed and reaped when this goes.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ < 0) Fail("fork");
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    running.push_back(pid_);
  }
  ~Program() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    running.erase(std::find(running.begin(), running.end(), pid_));
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until `port` on loopback takes TCP connections.
void WaitListening(uint16_t port) {
  const auto until = Clock::now() + kStepLimit;
  while (Clock::now() < until) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    const bool up = connect(fd, Sa(address), sizeof(address)) == 0;
    close(fd);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Fail("nothing listens on port " + std::to_string(port));
}

// The destination: takes TCP connections and holds them, and counts UDP datagrams.
class Sink {
 public:
  Sink() {
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Loopback(0);
    if (bind(tcp_, Sa(address), sizeof(address)) != 0 || listen(tcp_, 4096) != 0 ||
        bind(udp_, Sa(address), sizeof(address)) != 0)
      Fail("sink");
    int size = 8 << 20;
    setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(tcp_);
    close(udp_);
  }
  sockaddr_in tcp_address() const { return Loopback(PortOf(tcp_)); }
  sockaddr_in udp_address() const { return Loopback(PortOf(udp_)); }
  int accepted() const { return accepted_; }
  int datagrams() const { return datagrams_; }
  // Lets go of the connections it holds.
  void Drop() { drop_ = true; }

 private:
  void Run() {
    pollfd fds[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
    char buffer[2048];
    while (!stop_) {
      if (drop_.exchange(false)) {
        for (int fd : held_) close(fd);
        held_.clear();
      }
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept(tcp_, nullptr, nullptr);
        if (fd >= 0) {
          held_.push_back(fd);
          accepted_++;
        }
      }
      if (fds[1].revents & POLLIN) {
        while (recv(udp_, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) datagrams_++;
      }
    }
  }

  int tcp_ = -1;
  int udp_ = -1;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  std::atomic<int> datagrams_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::thread thread_;
};

template <typename Count>
void WaitFor(Count count_now, int count, const char* what) {
  const auto until = Clock::now() + kStepLimit;
  while (count_now() < count) {
    if (Clock::now() > until) Fail(std::string(what) + ": only " + std::to_string(count_now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the programs settle
}

bool RecvAll(int fd, void* data, size_t len) {
  auto* bytes = static_cast<char*>(data);
  while (len > 0) {
    const ssize_t n = recv(fd, bytes, len, 0);
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(port);
  if (connect(fd, Sa(address), sizeof(address)) != 0) Fail("connect");
  return fd;
}

std::vector<uint8_t> Greeting(const sockaddr_in& target, int flag, doze_session_keys_t* keys) {
  static doze_credential_t credential;
  static const bool parsed =
      doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential) > 0;
  (void)parsed;
  doze_hello_t hello;
  std::vector<uint8_t> wire(DOZE_HELLO_WIRE_CAPACITY);
  doze_session_keys_init(keys, flag);
  doze_hello_init_target(&hello, &credential, keys, reinterpret_cast<const sockaddr*>(&target));
  doze_hello_serialize(&hello, wire.data(), wire.size());
  wire.resize(static_cast<size_t>(doze_hello_append_target(&hello, wire.data(), wire.size())));
  return wire;
}

// A relayed session through the location server; its socket.
int OurSession(uint16_t port, const sockaddr_in& target) {
  const int fd = Connect(port);
  doze_session_keys_t keys;
  const std::vector<uint8_t> greeting = Greeting(target, 0, &keys);
  char reply[DOZE_HELLO_REPLY_SIZE];
  if (send(fd, greeting.data(), greeting.size(), 0) != static_cast<ssize_t>(greeting.size()) ||
      !RecvAll(fd, reply, sizeof(reply)))
    Fail("greeting not answered");
  return fd;
}

// A channel through the location server, with one datagram sent: its socket.
int OurChannel(uint16_t port, const sockaddr_in& target) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in server = Loopback(port);
  doze_session_keys_t keys;
  const std::vector<uint8_t> hello = Greeting(target, 1, &keys);
  pollfd answer{fd, POLLIN, 0};
  char byte;
  sendto(fd, hello.data(), hello.size(), 0, Sa(server), sizeof(server));
  if (poll(&answer, 1, 2000) != 1 || recv(fd, &byte, 1, 0) != 1) Fail("hello not answered");
  doze_crypto_t up;
  doze_crypto_init(&up, keys.key_up);
  uint8_t packet[64];
  const int len =
      doze_crypto_encode(&up, reinterpret_cast<const uint8_t*>("x"), 1, packet, sizeof(packet));
  sendto(fd, packet, static_cast<size_t>(len), 0, Sa(server), sizeof(server));
  return fd;
}

// A session through ss-local's SOCKS5 port to ss-server; its socket.
int SsSession(uint16_t local_port, const sockaddr_in& target) {
  const int fd = Connect(local_port);
  uint8_t request[10] = {5, 1, 0, 1};
  std::memcpy(request + 4, &target.sin_addr, 4);
  std::memcpy(request + 8, &target.sin_port, 2);
  uint8_t reply[10];
  const uint8_t hello[3] = {5, 1, 0};
  if (send(fd, hello, sizeof(hello), 0) != 3 || !RecvAll(fd, reply, 2) ||
      send(fd, request, sizeof(request), 0) != 10 || !RecvAll(fd, reply, 10))
    Fail("SOCKS5 not answered");
  return fd;
}

// A datagram through ss-local's SOCKS5 UDP relay, from a socket of its own: one client for
// ss-local, one peer for ss-server.
int SsChannel(uint16_t local_port, const sockaddr_in& target) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = Loopback(local_port);
  uint8_t datagram[11] = {0, 0, 0, 1};
  std::memcpy(datagram + 4, &target.sin_addr, 4);
  std::memcpy(datagram + 8, &target.sin_port, 2);
  datagram[10] = 'x';
  sendto(fd, datagram, sizeof(datagram), 0, Sa(local), sizeof(local));
  return fd;
}

void CloseAll(std::vector<int>* fds) {
  for (int fd : *fds) close(fd);
  fds->clear();
}

struct Figures {
  long start_kb = 0;
  double session_bytes = 0;
  double channel_bytes = 0;
  int session_descriptors = 0;  // opened for the sessions
  int channel_descriptors = 0;  // opened for the channels
};

int Descriptors(pid_t pid) {
  int count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 65536; fd++) {
    if (access((dir + std::to_string(fd)).c_str(), F_OK) == 0) count++;
  }
  return count;
}

// Opens `count` sessions, then closes them and opens `count` channels, reading `pid`'s memory
// before and after each.
template <typename OpenSession, typename OpenChannel>
Figures Measure(pid_t pid, Sink* sink, int count, OpenSession open_session,
                OpenChannel open_channel) {
  Figures figures;
  std::vector<int> fds;
  // One of each first, so that what is allocated once is not counted per session.
  fds.push_back(open_session());
  fds.push_back(open_channel());
  const int accepted = sink->accepted() + count;
  const int datagrams = sink->datagrams() + count;
  WaitFor([&] { return sink->accepted(); }, sink->accepted(), "warm-up");
  figures.start_kb = RssKb(pid);
  const int start_descriptors = Descriptors(pid);
  for (int i = 0; i < count; i++) fds.push_back(open_session());
  WaitFor([&] { return sink->accepted(); }, accepted, "sessions reaching the target");
  const long with_sessions = RssKb(pid);
  figures.session_bytes = (with_sessions - figures.start_kb) * 1024.0 / count;
  figures.session_descriptors = Descriptors(pid) - start_descriptors;
  const long before_channels = RssKb(pid);
  const int before_channel_descriptors = Descriptors(pid);
  // One at a time, each once its datagram has arrived: a burst would overflow the relays' queues.
  for (int i = 0; i < count; i++) {
    const int before = sink->datagrams();
    fds.push_back(open_channel());
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (sink->datagrams() == before && Clock::now() < until) std::this_thread::yield();
  }
  WaitFor([&] { return sink->datagrams(); }, datagrams, "datagrams reaching the target");
  figures.channel_bytes = (RssKb(pid) - before_channels) * 1024.0 / count;
  figures.channel_descriptors = Descriptors(pid) - before_channel_descriptors;
  CloseAll(&fds);
  sink->Drop();
  return figures;
}

// Microseconds per greeting at the cap of `cap` sessions, every one closing the idlest.
double GreetingAtTheCap(const std::string& server_path, Sink* sink, int cap, int greetings) {
  const uint16_t port = FreePort();
  const std::string caps = std::to_string(cap);
  Program server({server_path, "--listen", "127.0.0.1:" + std::to_string(port), "--allow",
                  "127.0.0.0/8", "--quiet", "--sessions-max", caps, "--sessions-per-client-max",
                  caps, "--hello-sessions-max", caps});
  WaitListening(port);
  const sockaddr_in target = sink->tcp_address();
  std::vector<int> fds;
  for (int i = 0; i < cap; i++) fds.push_back(OurSession(port, target));
  const auto start = Clock::now();
  for (int i = 0; i < greetings; i++) {
    // The new one first: the server is at its cap and closes one to take it.
    const int fd = OurSession(port, target);
    close(fds[static_cast<size_t>(i) % fds.size()]);
    fds[static_cast<size_t>(i) % fds.size()] = fd;
  }
  const double us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / greetings;
  CloseAll(&fds);
  sink->Drop();
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Fail("usage: server_memory_bench LOCATION_SERVER SS_SERVER SS_LOCAL [SESSIONS]");
  const std::string location_server = argv[1];
  const int count = argc > 4 ? std::atoi(argv[4]) : 4000;
  if (count < 100 || count > 6000) Fail("SESSIONS: 100 to 6000 (two descriptors each)");
  if (doze_crypto_startup() != 0) Fail("libsodium");
  signal(SIGPIPE, SIG_IGN);
  Sink sink;
  const sockaddr_in tcp_target = sink.tcp_address();
  const sockaddr_in udp_target = sink.udp_address();
  const std::string caps = std::to_string(count + 10);

  Figures ours;
  {
    const uint16_t port = FreePort();
    Program server({location_server, "--listen", "127.0.0.1:" + std::to_string(port), "--allow",
                    "127.0.0.0/8", "--quiet", "--sessions-max", caps, "--sessions-per-client-max",
                    caps, "--channels-max", caps, "--channels-per-client-max", caps});
    WaitListening(port);
    ours = Measure(
        server.pid(), &sink, count, [&] { return OurSession(port, tcp_target); },
        [&] { return OurChannel(port, udp_target); });
  }
  Figures theirs;
  {
    const uint16_t port = FreePort();
    const uint16_t local_port = FreePort();
    Program server({argv[2], "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m",
                    kCipher, "-u", "-t", "600", "-n", "20000"});
    Program local({argv[3], "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                   std::to_string(local_port), "-k", kPassword, "-m", kCipher, "-u", "-t", "600",
                   "-n", "20000"});
    WaitListening(port);
    WaitListening(local_port);
    theirs = Measure(
        server.pid(), &sink, count, [&] { return SsSession(local_port, tcp_target); },
        [&] { return SsChannel(local_port, udp_target); });
  }
  // Rounds in turn, few and many, so that a busy spell of the machine falls on both alike; the
  // medians are compared.
  const int few = count / 8;
  std::vector<double> at_few_rounds;
  std::vector<double> at_many_rounds;
  for (int round = 0; round < 5; round++) {
    at_few_rounds.push_back(GreetingAtTheCap(location_server, &sink, few, 2000));
    at_many_rounds.push_back(GreetingAtTheCap(location_server, &sink, count, 2000));
  }
  std::sort(at_few_rounds.begin(), at_few_rounds.end());
  std::sort(at_many_rounds.begin(), at_many_rounds.end());
  const double at_few = at_few_rounds[2];
  const double at_many = at_many_rounds[2];

  std::printf("| %d of each, loopback | location-server | ss-server | ratio |\n", count);
  std::printf("|---|---|---|---|\n");
  std::printf("| resident at start (KiB) | %ld | %ld | %.2f |\n", ours.start_kb, theirs.start_kb,
              static_cast<double>(ours.start_kb) / theirs.start_kb);
  std::printf("| per TCP session (bytes) | %.0f | %.0f | %.2f |\n", ours.session_bytes,
              theirs.session_bytes, ours.session_bytes / theirs.session_bytes);
  std::printf("| per UDP channel (bytes) | %.0f | %.0f | %.2f |\n", ours.channel_bytes,
              theirs.channel_bytes, ours.channel_bytes / theirs.channel_bytes);
  std::printf("| descriptors for the sessions | %d | %d | |\n", ours.session_descriptors,
              theirs.session_descriptors);
  std::printf("| descriptors for the channels | %d | %d | |\n", ours.channel_descriptors,
              theirs.channel_descriptors);
  // ss-server keeps a bounded cache of UDP peers: per channel it really holds.
  const double ours_held = ours.channel_bytes * count / ours.channel_descriptors;
  const double theirs_held = theirs.channel_bytes * count / theirs.channel_descriptors;
  std::printf("| per UDP channel held, one descriptor each (bytes) | %.0f | %.0f | %.2f |\n",
              ours_held, theirs_held, ours_held / theirs_held);
  std::printf(
      "\n| greeting at the cap, median of 5 | %d held | %d held | ratio |\n|---|---|---|---|\n",
      few, count);
  std::printf("| location-server (us) | %.1f | %.1f | %.2f |\n", at_few, at_many, at_many / at_few);
  std::printf("{\"figure\":\"session_bytes\",\"ours\":%.0f,\"ss_server\":%.0f,\"ratio\":%.3f}\n",
              ours.session_bytes, theirs.session_bytes, ours.session_bytes / theirs.session_bytes);
  std::printf("{\"figure\":\"channel_bytes\",\"ours\":%.0f,\"ss_server\":%.0f,\"ratio\":%.3f}\n",
              ours.channel_bytes, theirs.channel_bytes, ours.channel_bytes / theirs.channel_bytes);
  std::printf(
      "{\"figure\":\"greeting_at_cap_us\",\"held_%d\":%.1f,\"held_%d\":%.1f,\"ratio\":%.3f}\n", few,
      at_few, count, at_many, at_many / at_few);
  return 0;
}
