// Runs the split tunnel from the command line: applies a preset with a location, prints the
// location's ping times and stops when a character (Enter) or the end of standard input comes, or
// a signal that would otherwise end the process arrives from outside (SIGTERM, SIGINT, SIGHUP,
// SIGQUIT and the rest); each time it removes its rules. A closed standard error never ends it.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// The signals that end a run as Enter does: every one whose default ends the process and that is
// sent from outside. Killed by one of them, the program would leave its rules installed. The
// faults a thread causes itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) keep
// their default: nothing is left to trust after them. They are blocked before any thread starts,
// so that every thread inherits the mask and only the wait below takes them.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                     SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&signals, number);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&signals, number);
  return signals;
}

// Returns when one character or the end of standard input comes (as a one-character read of it
// would), or a stop signal arrives on `signal_fd`.
void WaitForStop(int signal_fd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A character, the end of input, or input that can no longer be read.
    return;
  }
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
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) LOG(FATAL) << "Unable to wait for signals: " << std::strerror(errno);
  // Output to a standard error that nobody reads any more is lost, and the run goes on.
  signal(SIGPIPE, SIG_IGN);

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
  WaitForStop(signal_fd);
  close(signal_fd);
  LOG(USER) << "Stopping...";

  engine->Stop();
  engine.reset();
  return 0;
}
