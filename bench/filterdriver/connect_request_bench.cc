// Connect requests answered through the driver interface and the stand-in driver: scripted
// applications connect to a loopback listener, a handler answers every request unchanged.
// Against the same connects with no rule (the driver lets them pass unseen), measured in one run.
// Prints one JSON line per figure. Every phase stops at a connection count or a time limit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/nfapi.h"
#include "filterdriver/image.h"
#include "tests/support/scripted_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDriverName[] = "zuderebench";
constexpr int kConnectsPerPhase = 4000;
constexpr auto kPhaseLimit = std::chrono::seconds(20);

// Forwards to the scripted backend and notes when the system's answer reaches the driver.
class TimedBackend final : public filterdriver::Backend {
 public:
  explicit TimedBackend(std::unique_ptr<filterdriver::Backend> inner) : inner_(std::move(inner)) {}

  bool Start(filterdriver::BackendEvents* events, uint32_t opener) override {
    return inner_->Start(events, opener);
  }
  void Stop() override { inner_->Stop(); }
  void CompleteConnect(uint64_t id, bool refuse, const sockaddr* remote, bool keep) override {
    {
      std::lock_guard lock(mutex_);
      answered_at_.push_back(Clock::now());
    }
    inner_->CompleteConnect(id, refuse, remote, keep);
  }
  void CloseTcp(uint64_t id) override { inner_->CloseTcp(id); }
  bool InjectTcp(uint64_t id, bool outgoing, const uint8_t* data, size_t len) override {
    return inner_->InjectTcp(id, outgoing, data, len);
  }
  void PauseTcp(uint64_t id, bool paused) override { inner_->PauseTcp(id, paused); }
  bool InjectUdpSend(uint64_t id, const sockaddr* remote, const uint8_t* data,
                     size_t len) override {
    return inner_->InjectUdpSend(id, remote, data, len);
  }
  bool InjectUdpReceive(uint64_t id, const sockaddr* remote, const uint8_t* data,
                        size_t len) override {
    return inner_->InjectUdpReceive(id, remote, data, len);
  }
  std::optional<std::string> ImagePath(uint32_t process_id) override {
    return inner_->ImagePath(process_id);
  }

  // The time of the last answer, for a single application that connects one at a time.
  Clock::time_point LastAnswer() {
    std::lock_guard lock(mutex_);
    return answered_at_.empty() ? Clock::time_point{} : answered_at_.back();
  }

 private:
  std::unique_ptr<filterdriver::Backend> inner_;
  std::mutex mutex_;
  std::vector<Clock::time_point> answered_at_;
};

filterdriver::ScriptedNetwork* network = nullptr;
TimedBackend* timed = nullptr;

// Accepts and closes until told to stop.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd_, 1024) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) != 0) {
      std::perror("listener");
    }
    thread_ = std::thread([this] {
      while (true) {
        const int fd = accept(fd_, nullptr, nullptr);
        if (fd < 0) return;
        close(fd);
      }
    });
  }
  ~Sink() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

 private:
  int fd_;
  sockaddr_storage address_{};
  std::thread thread_;
};

void Nothing() {}
void NothingFor(nfapi::ENDPOINT_ID) {}
void TcpNothing(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*) {}
void TcpData(nfapi::ENDPOINT_ID, const char*, int) {}
void UdpInfo(nfapi::ENDPOINT_ID, nfapi::UdpConnInfo*) {}
void UdpConnect(nfapi::ENDPOINT_ID, nfapi::UdpConnectRequest*) {}
void UdpData(nfapi::ENDPOINT_ID, const unsigned char*, const char*, int, nfapi::UdpOptions*) {}

nfapi::EventHandlers handlers = {
    Nothing,    Nothing, TcpNothing, TcpNothing, TcpNothing, TcpData, TcpData,    NothingFor,
    NothingFor, UdpInfo, UdpConnect, UdpInfo,    UdpData,    UdpData, NothingFor, NothingFor,
};

// The first session installs the driver's service and starts it, which loads the image.
void AddDriverImage() {
  network = new filterdriver::ScriptedNetwork;  // lives as long as the loaded driver
  filterdriver::RegisterImage(kDriverName, [] {
    auto backend = std::make_unique<TimedBackend>(network->MakeBackend());
    timed = backend.get();
    return backend;
  });
}

struct Phase {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failed = 0;
};

// An abortive close leaves no TIME_WAIT behind, so thousands of connects do not use up the
// ephemeral ports and slow the later phases.
void Abort(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
  close(fd);
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// One application connecting `count` times in sequence; the latency runs from the start of the
// connect to the driver's answer (to the connect's return when no request is made).
Phase Sequential(filterdriver::ScriptedApp& app, const Sink& sink, bool answered) {
  std::vector<double> latencies;
  Phase phase;
  const auto start = Clock::now();
  while (static_cast<int>(latencies.size()) < kConnectsPerPhase &&
         Clock::now() - start < kPhaseLimit) {
    const auto begin = Clock::now();
    const int fd = app.Connect(sink.address());
    const auto end = answered ? timed->LastAnswer() : Clock::now();
    if (fd < 0) {
      ++phase.failed;
      continue;
    }
    Abort(fd);
    latencies.push_back(Micros(end - begin));
  }
  phase.per_second = latencies.size() / std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    phase.p50_us = latencies[latencies.size() / 2];
    phase.p99_us = latencies[latencies.size() * 99 / 100];
  }
  return phase;
}

void Print(const char* figure, const char* unit, double direct, double driver) {
  std::printf(
      "{\"figure\": \"%s\", \"unit\": \"%s\", \"direct\": %.1f, \"driver\": %.1f, "
      "\"ratio\": %.3f}\n",
      figure, unit, direct, driver, direct > 0 ? driver / direct : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  AddDriverImage();
  if (nfapi::startSession(kDriverName, &handlers) != nfapi::SUCCESS) {
    std::fprintf(stderr, "the driver did not start\n");
    return 1;
  }
  Sink sink;
  filterdriver::ScriptedApp app = network->Launch(4242, "/usr/bin/bench");

  // No rule: the connects pass the driver unseen.
  const Phase direct = Sequential(app, sink, false);

  nfapi::FilterRule connections{};
  connections.protocol = IPPROTO_TCP;
  connections.direction = 2;
  connections.filteringFlag = nfapi::NF_INDICATE_CONNECT_REQUESTS;
  if (nfapi::addFilterRule(&connections, false) != nfapi::SUCCESS) {
    std::fprintf(stderr, "the rule was refused\n");
    nfapi::stopSession();
    return 1;
  }
  const Phase driver = Sequential(app, sink, true);
  nfapi::stopSession();

  if (direct.failed + driver.failed > 0) {
    std::fprintf(stderr, "%d connects failed\n", direct.failed + driver.failed);
  }
  Print("connect_requests_answered", "connects/s", direct.per_second, driver.per_second);
  Print("connect_to_answer_p50", "us", direct.p50_us, driver.p50_us);
  Print("connect_to_answer_p99", "us", direct.p99_us, driver.p99_us);
  return 0;
}
