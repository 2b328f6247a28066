// What the fleet's replay store costs a greeting: the time from a client's greeting to the
// target's echo, through a location-server that asks a redis-server on a Unix socket about every
// greeting, against the same server without the store, in the same run. Prints one JSON line per
// figure, each with its ratio to the baseline.
//
//   server_fleet_bench LOCATION_SERVER [GREETINGS]   (redis-server on the PATH; loopback only)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/hello.h"
#include "doze/session_keys.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Echoes every connection until the bench ends.
class EchoTarget {
 public:
  // Binds port 0 and reads the chosen port back with getsockname, so each run gets a free port;
  // any setup failure ends the bench.
  EchoTarget() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 512) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("echo target");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    // Serves one connection at a time, echoing until the peer closes. The greetings run one after
    // another, so serving them in sequence is enough.
    thread_ = std::thread([this] {
      while (running_) {
        pollfd pfd{fd_, POLLIN, 0};
        // The 50 ms poll timeout lets the loop see running_ go false, so the destructor's join
        // returns within about that long.
        if (poll(&pfd, 1, 50) <= 0) continue;
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        char buf[256];
        ssize_t n;
        while ((n = recv(client, buf, sizeof(buf), 0)) > 0) send(client, buf, n, MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  ~EchoTarget() {
    // running_ must be cleared before the join, or the thread would loop forever and the join
    // would never return.
    running_ = false;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A program with its standard error read until a line holds what the bench waits for.
class Program {
 public:
  explicit Program(std::vector<std::string> argv) {
    int err[2];
    // Pipe for the child's standard error: the child writes to err[1] and the parent reads err[0].
    if (pipe(err) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      close(err[0]);
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      // execvp searches PATH, which is how a bare "redis-server" is found. If exec fails,
      // _exit(127) closes the write end, and WaitFor then returns "".
      execvp(args[0], args.data());
      _exit(127);
    }
    // The parent must close its copy of the write end, or read would never see end-of-file after
    // the child exits.
    close(err[1]);
    err_ = err[0];
  }
  ~Program() {
    kill(pid_, SIGTERM);
    char buf[4096];
    // Drains the pipe to end-of-file so the child cannot block on a full pipe while it shuts down;
    // waitpid then reaps it.
    while (read(err_, buf, sizeof(buf)) > 0) {
    }
    waitpid(pid_, nullptr, 0);
    close(err_);
  }
  // The text after `marker` up to the end of its line, or "" when the program ended first.
  std::string WaitFor(const std::string& marker) {
    for (;;) {
      const size_t at = log_.find(marker);
      const size_t end = at == std::string::npos ? at : log_.find('\n', at);
      if (end != std::string::npos)
        return log_.substr(at + marker.size(), end - at - marker.size());
      char buf[512];
      const ssize_t n = read(err_, buf, sizeof(buf));
      if (n <= 0) return "";
      log_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

// Whether the Unix socket takes a connection within 2 s.
bool Connectable(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most sun_path size minus one bytes are copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // 200 tries 10 ms apart give the 2 s limit.
  for (int i = 0; i < 200; i++) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Greeting(const doze_credential_t& credential, uint16_t target_port) {
  doze_session_keys_t keys;
  // Flag 0 sets up keys for a TCP session.
  doze_session_keys_init(&keys, 0);
  sockaddr_storage target{};
  const sockaddr_in addr = Loopback(target_port);
  std::memcpy(&target, &addr, sizeof(addr));
  doze_hello_t hello;
  std::string wire(DOZE_HELLO_WIRE_CAPACITY, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(wire.data());
  doze_hello_init_target(&hello, &credential, &keys, reinterpret_cast<const sockaddr*>(&target));
  doze_hello_serialize(&hello, bytes, wire.size());
  // doze_hello_append_target returns the full length written, which trims the buffer to the real
  // greeting. "ping" is added so the payload goes out in the same send.
  wire.resize(static_cast<size_t>(doze_hello_append_target(&hello, bytes, wire.size())));
  return wire + "ping";
}

// Microseconds from connecting to the echo of "ping", for `count` greetings in a row.
std::vector<double> Greet(uint16_t server_port, uint16_t target_port, int count) {
  doze_credential_t credential;
  doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential);
  std::vector<double> times;
  const sockaddr_in server = Loopback(server_port);
  for (int i = 0; i < count; i++) {
    const std::string wire = Greeting(credential, target_port);
    // The clock starts after the greeting is built, so only the connect and the exchange are
    // timed.
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Expects the hello reply followed by the four echoed bytes of "ping".
    std::string got(DOZE_HELLO_REPLY_SIZE + 4, '\0');
    size_t have = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 &&
        send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
      ssize_t n;
      // Reads until exactly that many bytes arrive, or until the peer closes or an error occurs.
      while (have < got.size() && (n = recv(fd, got.data() + have, got.size() - have, 0)) > 0) {
        have += static_cast<size_t>(n);
      }
    }
    close(fd);
    // One short exchange ends the whole bench rather than skewing the figures.
    if (have != got.size()) {
      std::fprintf(stderr, "greeting %d was not served\n", i);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

double Percentile(const std::vector<double>& sorted, double p) {
  // The vector must be sorted and non-empty; the index rounds down. Example: 2000 values at p 0.99
  // give index 1979.
  return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_fleet_bench LOCATION_SERVER [GREETINGS]\n");
    return 2;
  }
  const std::string server = argv[1];
  // At least 10 greetings. Example: 2000 gives 1000 per server per round, so 2000 per server over
  // both rounds.
  const int count = argc > 2 ? std::max(10, std::atoi(argv[2])) : 2000;
  if (doze_crypto_startup() != 0) return 1;
  // With SIGPIPE ignored, a write to a closed peer returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp fills in the XXXXXX in place. The directory holds the redis socket and log.
  char dir_name[] = "/tmp/server-fleet-bench-XXXXXX";
  if (mkdtemp(dir_name) == nullptr) return 1;
  const std::string dir = dir_name;
  const std::string socket_path = dir + "/redis.sock";
  EchoTarget target;
  std::vector<double> alone;
  std::vector<double> shared;
  {
    // Port 0 turns off redis's TCP listener and the empty --save turns off snapshots, so the store
    // is reached only through the Unix socket.
    Program store({"redis-server", "--port", "0", "--unixsocket", socket_path, "--save", "",
                   "--appendonly", "no", "--dir", dir, "--logfile", dir + "/redis.log"});
    if (!Connectable(socket_path)) {
      std::fprintf(stderr, "redis-server did not start\n");
      return 1;
    }
    // Each server listens on port 0 and reports the port it got on standard error, which WaitFor
    // reads.
    const std::vector<std::string> common{server,    "--listen",    "127.0.0.1:0",
                                          "--allow", "127.0.0.0/8", "--quiet"};
    std::vector<std::string> with_store = common;
    with_store.insert(with_store.end(), {"--replay-store", "unix:" + socket_path});
    Program baseline(common);
    Program fleet(with_store);
    const std::string baseline_at = baseline.WaitFor("Listening on 127.0.0.1:");
    const std::string fleet_at = fleet.WaitFor("Listening on 127.0.0.1:");
    // The fleet server must also report its replay store. An empty result means a server exited
    // first.
    if (baseline_at.empty() || fleet_at.empty() || fleet.WaitFor("The replay store ").empty()) {
      std::fprintf(stderr, "a server did not start\n");
      return 1;
    }
    // Both in turn, twice, so that neither gains from what the machine did before it.
    for (int round = 0; round < 2; round++) {
      const std::vector<double> a =
          Greet(static_cast<uint16_t>(std::stoi(baseline_at)), target.port(), count / 2);
      const std::vector<double> b =
          Greet(static_cast<uint16_t>(std::stoi(fleet_at)), target.port(), count / 2);
      alone.insert(alone.end(), a.begin(), a.end());
      shared.insert(shared.end(), b.begin(), b.end());
    }
  }
  std::filesystem::remove_all(dir);
  // Greet sorted each round on its own; the merged rounds are sorted again before the percentiles
  // are taken.
  std::sort(alone.begin(), alone.end());
  std::sort(shared.begin(), shared.end());
  for (const auto& [name, p] : {std::pair<const char*, double>{"p50", 0.5}, {"p99", 0.99}}) {
    const double base = Percentile(alone, p);
    const double with = Percentile(shared, p);
    // The ratio is the with-store figure divided by the baseline figure, so 1.10 means 10% slower.
    std::printf(
        "{\"figure\": \"greeting_to_echo_%s_us\", \"greetings\": %zu, \"baseline_alone\": %.1f, "
        "\"with_replay_store\": %.1f, \"ratio\": %.2f}\n",
        name, shared.size(), base, with, with / base);
  }
  return 0;
}
