// Every way a run can end from outside stops it cleanly, each in a namespace pair of its own:
// the signals whose default would end the process, one character on an input that stays open, a
// standard error that nobody reads any more, and standard descriptors closed at start. A clean
// stop prints "Stopping...", exits with 0 and leaves no rule behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/main/in_namespace_pair.h"
#include "tests/support/case_name.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kReady[] = "Press enter key to stop...";

// The program with its standard input and error on pipes that the test holds: the input stays
// open until the test closes it, and the test may stop reading the errors. The descriptors in
// `closed` are closed in the child before the program starts. Killed if still running at the end.
class Started {
 public:
  explicit Started(const std::vector<std::string>& arguments, const std::vector<int>& closed = {}) {
    // A write to a program that is gone must fail here, not end the test.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {ZUDERE_TEST_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The program starts with the default action, as it would from a shell.
      signal(SIGPIPE, SIG_DFL);
      dup2(in[0], STDIN_FILENO);
      dup2(err[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : closed) close(fd);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(err[1]);
    in_ = in[1];
    err_ = err[0];
  }
  ~Started() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    StopReadingErrors();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& errors() const { return errors_; }

  // Reads its errors until they hold `text`; false when they ended or `timeout` passed first.
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (errors_.find(text) == std::string::npos) {
      if (Clock::now() >= deadline || !ReadErrors(100)) return false;
    }
    return true;
  }
  void Write(const std::string& text) {
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Signal(int number) { kill(pid_, number); }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void StopReadingErrors() {
    if (err_ >= 0) close(err_);
    err_ = -1;
  }

  // Its wait status once it ended, reading its errors meanwhile; -1 (and killed) after
  // `timeout`.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        while (ReadErrors(0)) {
        }
        return status;
      }
      if (Clock::now() >= deadline) return -1;
      if (err_ < 0 || !ReadErrors(100)) std::this_thread::sleep_for(10ms);
    }
  }

 private:
  // False once the errors ended (or are not read).
  bool ReadErrors(int timeout_ms) {
    if (err_ < 0) return false;
    pollfd ready{err_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return true;
    char buffer[4096];
    const ssize_t n = read(err_, buffer, sizeof(buffer));
    if (n <= 0) {
      StopReadingErrors();
      return false;
    }
    errors_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int in_ = -1;
  int err_ = -1;
  std::string errors_;
};

std::string Status(int status) {
  if (status == -1) return "still running";
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

constexpr char kCleanExit[] = "exit code 0";

struct SignalCase {
  std::string name;
  int number;
};

class StopSignalTest : public InNamespacePair, public testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignalTest, EndsTheRunAsEnterDoes) {
  Started program({"3", "7"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForError(kReady, 20s)) << program.errors();
  program.Signal(GetParam().number);
  EXPECT_EQ(Status(program.Wait(30s)), kCleanExit) << program.errors();
  EXPECT_NE(program.errors().find("\nStopping...\n"), std::string::npos) << program.errors();
  ExpectNoRulesLeft();
}

// One of each kind the program stops on; the mask test below covers the rest.
const SignalCase kStopSignals[] = {{"Hangup", SIGHUP},          {"Interrupt", SIGINT},
                                   {"Quit", SIGQUIT},           {"Terminate", SIGTERM},
                                   {"User1", SIGUSR1},          {"Alarm", SIGALRM},
                                   {"RealTimeFirst", SIGRTMIN}, {"RealTimeLast", SIGRTMAX}};

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::ValuesIn(kStopSignals),
                         testing_support::CaseName());

// The signal masks of a thread, from its status file: which are blocked and which ignored.
struct Masks {
  uint64_t blocked = 0;
  uint64_t ignored = 0;
};

Masks MasksOf(const std::filesystem::path& status) {
  Masks masks;
  std::ifstream file(status);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("SigBlk:", 0) == 0) masks.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) masks.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return masks;
}

uint64_t Bit(int number) {
  return uint64_t{1} << (number - 1);
}

class StopSignalMaskTest : public InNamespacePair {};

// Every signal that would end the process from outside is left to the wait by every thread, so
// that none can end the process with the rules installed; SIGPIPE is ignored; the faults a thread
// causes itself are not held back.
TEST_F(StopSignalMaskTest, EveryThreadLeavesTheStopSignalsToTheWait) {
  Started program({"3", "7"});
  ASSERT_TRUE(program.WaitForError(kReady, 20s)) << program.errors();
  uint64_t stop = 0;
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                     SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT}) {
    stop |= Bit(number);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) stop |= Bit(number);
  uint64_t faults = 0;
  for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    faults |= Bit(number);
  }
  int threads = 0;
  const std::string tasks = "/proc/" + std::to_string(program.pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const Masks masks = MasksOf(task.path() / "status");
    EXPECT_EQ(masks.blocked & stop, stop) << task.path();
    // A sanitizer's own thread blocks everything; the main thread stands for the program's.
    if (task.path().filename() == std::to_string(program.pid())) {
      EXPECT_EQ(masks.blocked & faults, 0u);
    }
    EXPECT_NE(masks.ignored & Bit(SIGPIPE), 0u) << task.path();
    ++threads;
  }
  EXPECT_GT(threads, 3);
  program.Write("\n");
  EXPECT_EQ(Status(program.Wait(30s)), kCleanExit) << program.errors();
}

class StandardStreamsTest : public InNamespacePair {};

// One character ends the wait, as a one-character read would, though the input stays open.
TEST_F(StandardStreamsTest, OneCharacterOnAnOpenInputStops) {
  Started program({"3", "7"});
  ASSERT_TRUE(program.WaitForError(kReady, 20s)) << program.errors();
  program.Write("x");
  EXPECT_EQ(Status(program.Wait(30s)), kCleanExit) << program.errors();
  EXPECT_NE(program.errors().find("\nStopping...\n"), std::string::npos) << program.errors();
  ExpectNoRulesLeft();
}

// Lines written once nobody reads standard error are lost; the run goes on and stops as asked.
TEST_F(StandardStreamsTest, AStandardErrorNobodyReadsNeverEndsTheRun) {
  Started program({"3", "7"});
  ASSERT_TRUE(program.WaitForError(kReady, 20s)) << program.errors();
  program.StopReadingErrors();
  program.Write("\n");  // "Stopping..." then goes nowhere
  EXPECT_EQ(Status(program.Wait(30s)), kCleanExit);
  ExpectNoRulesLeft();
}

struct ClosedCase {
  std::string name;
  std::vector<int> closed;
};

class ClosedDescriptorsTest : public InNamespacePair,
                              public testing::WithParamInterface<ClosedCase> {};

// Closed standard descriptors are /dev/null to the program: a closed input is one that ended, so
// the run stops at once, cleanly, instead of waiting on a socket of its own.
TEST_P(ClosedDescriptorsTest, StartsWithNothingInTheirPlaceAndStopsCleanly) {
  Started program({"3", "7"}, GetParam().closed);
  const int status = program.Wait(30s);
  EXPECT_EQ(Status(status), kCleanExit) << program.errors();
  if (program.errors().find(kReady) != std::string::npos) {
    EXPECT_NE(program.errors().find("\nStopping...\n"), std::string::npos) << program.errors();
  }
  ExpectNoRulesLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClosedDescriptorsTest,
    testing::Values(ClosedCase{"Input", {STDIN_FILENO}},
                    ClosedCase{"InputAndOutput", {STDIN_FILENO, STDOUT_FILENO}},
                    ClosedCase{"AllThree", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}),
    testing_support::CaseName());

}  // namespace
