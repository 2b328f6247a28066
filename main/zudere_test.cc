// Runs the split tunnel from the command line: applies a preset with a location, prints the
// location's ping times and stops when Enter is pressed, or on SIGINT, SIGTERM or SIGHUP.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "filterdriver/image.h"
#include "filterdriver/netfilter/netfilter_backend.h"
#include "util/logging.h"
#include "util/number.h"
#include "zudere/config.h"
#include "zudere/engine.h"

namespace {

// Every outcome of this harness exits with 0; failures are told on standard error.
constexpr int kExitCode = 0;

void OnPing(uint64_t /*subscription*/, const sockaddr* /*address*/, int32_t rtt_ms,
            void* /*user*/) {
  LOG(USER) << "Ping: " << rtt_ms;
}

}  // namespace

// The signals that end a run as Enter does. They are blocked before any thread starts, so that
// every thread inherits the mask and only the wait below takes them.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Returns when Enter is pressed, standard input ends, or a stop signal arrives.
void WaitForStop(const sigset_t& signals) {
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, signal_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
  }
  if (signal_fd >= 0) close(signal_fd);
}

int main(int argc, char** argv) {
  if (argc != 3) LOG_FATAL_CODE(kExitCode) << "Usage: zudere-test.exe preset_id location_id";
  // A file that is there but cannot be used stops the program before anything starts: falling
  // back to the built-in servers or credential would send traffic where the user did not mean.
  // Unlike the harness's own failures, this one exits with the fatal code, so that a service
  // manager sees it.
  zudere::Config config;
  std::string error;
  if (!zudere::LoadConfig(zudere::ConfigDirectory(), config, error)) LOG(FATAL) << error;
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The stand-in driver that the engine opens intercepts this network namespace's real traffic.
  filterdriver::RegisterImage(
      "zudere", [] { return std::make_unique<filterdriver::netfilter::NetfilterBackend>(); });

  int result = 0;
  std::unique_ptr<zudere::Engine> engine = zudere::Engine::Create(result, error, config);
  if (result != 0) LOG_FATAL_CODE(kExitCode) << error;

  if (engine->Start(error) != 0) LOG_FATAL_CODE(kExitCode) << error;

  const int32_t location = util::ParseLong32(argv[2]);
  const int32_t preset = util::ParseLong32(argv[1]);
  int32_t effective = 0;
  if (engine->Apply(preset, location, effective, error) != 0) {
    LOG_FATAL_CODE(kExitCode) << error;
  }

  engine->Ping(effective, OnPing, nullptr);

  LOG(USER) << "Press enter key to stop...";
  WaitForStop(stop_signals);
  LOG(USER) << "Stopping...";

  engine->Stop();
  engine.reset();
  return 0;
}
