// The location-server program: its command line, a clean exit on SIGINT and SIGTERM, and both
// of its sides on every listen address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

extern "C" {
#include "pinger/pinger.h"
}

#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace {

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* output;  // part of standard output (exit 0) or standard error
};

class LocationServerArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(LocationServerArgs, ExitsWithItsCodeAndMessage) {
  const ArgsCase& c = GetParam();
  std::vector<std::string> argv{LOCATION_SERVER_PATH};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto result = testing_support::RunProgram(argv);
  EXPECT_EQ(result.exit_code, c.exit_code);
  const std::string& text = c.exit_code == 0 ? result.out : result.err;
  EXPECT_NE(text.find(c.output), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, LocationServerArgs,
    testing::Values(
        ArgsCase{"Help", {"--help"}, 0, "Usage: location-server --listen ADDR[:PORT]"},
        ArgsCase{"NoListen", {}, 2, "give at least one --listen address"},
        ArgsCase{"OnlyDns", {"--dns", "127.0.0.1"}, 2, "give at least one --listen address"},
        ArgsCase{"BadListen", {"--listen", "127.0.0.1:99999"}, 2, "bad --listen address"},
        ArgsCase{"BadDns",
                 {"--listen", "127.0.0.1:0", "--dns", "resolver"},
                 2,
                 "bad --dns address \"resolver\""},
        ArgsCase{"MissingValue", {"--listen"}, 2, "unexpected argument \"--listen\""},
        ArgsCase{"UnknownOption", {"--verbose"}, 2, "unexpected argument \"--verbose\""}),

    testing_support::CaseName());

TEST(LocationServer, AnAddressInUseEndsTheRunWithCode1) {
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const auto result = testing_support::RunProgram(
      {LOCATION_SERVER_PATH, "--listen", "127.0.0.1:0", "--listen", taken});
  close(busy);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Cannot listen on " + taken + ": (EADDRINUSE)"), std::string::npos)
      << result.err;
}

// The program started by hand, so that a test sees it listen before it talks to it or signals.
class RunningServer {
 public:
  explicit RunningServer(std::vector<std::string> args) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      close(err[0]);
      std::vector<char*> argv{const_cast<char*>(LOCATION_SERVER_PATH)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(LOCATION_SERVER_PATH, argv.data());
      _exit(127);
    }
    close(err[1]);
    err_ = err[0];
  }
  ~RunningServer() {
    if (err_ >= 0) close(err_);
  }

  // Reads its standard error until `count` addresses are listened on; they are returned.
  std::vector<std::string> WaitListening(size_t count) {
    std::vector<std::string> addresses;
    const std::string marker = "Listening on ";
    size_t at = 0;
    while (addresses.size() < count) {
      const size_t found = log_.find(marker, at);
      const size_t end = found == std::string::npos ? found : log_.find('\n', found);
      if (end != std::string::npos) {
        addresses.push_back(log_.substr(found + marker.size(), end - found - marker.size()));
        at = end;
      } else if (!ReadMore()) {
        break;
      }
    }
    return addresses;
  }

  // Signals the program and returns its exit status once its output has ended.
  int Stop(int signum) {
    kill(pid_, signum);
    while (ReadMore()) {
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    return status;
  }

  const std::string& log() const { return log_; }

 private:
  bool ReadMore() {
    char buf[512];
    const ssize_t n = read(err_, buf, sizeof(buf));
    if (n > 0) log_.append(buf, static_cast<size_t>(n));
    return n > 0;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

struct SignalCase {
  const char* name;
  int signum;
};

class LocationServerSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(LocationServerSignal, StopsCleanly) {
  RunningServer server({"--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--dns", "127.0.0.1"});
  ASSERT_EQ(server.WaitListening(2).size(), 2u) << server.log();
  const int status = server.Stop(GetParam().signum);
  ASSERT_TRUE(WIFEXITED(status)) << server.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.log();
  EXPECT_NE(server.log().find("Stopping"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, LocationServerSignal,
                         testing::Values(SignalCase{"Interrupt", SIGINT},
                                         SignalCase{"Terminate", SIGTERM}),
                         testing_support::CaseName());

void OnPong(uint64_t /*token*/, const sockaddr* /*address*/, int32_t rtt_ms, void* user) {
  static_cast<std::promise<int32_t>*>(user)->set_value(rtt_ms);
}

// Every listen address serves UDP on the port its TCP listener got: the pinger gets its answer.
TEST(LocationServer, AnswersAPingOnItsListenAddress) {
  RunningServer server({"--listen", "127.0.0.1:0"});
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  const std::string& text = listening[0];
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  doze_pinger_t pinger;
  ASSERT_EQ(doze_pinger_init(&pinger), 0);
  ASSERT_EQ(doze_pinger_run(&pinger), 0);
  std::promise<int32_t> rtt;
  ASSERT_EQ(doze_pinger_ping(&pinger, 1, reinterpret_cast<sockaddr*>(&addr), OnPong, &rtt), 0);
  const int32_t result = rtt.get_future().get();
  doze_pinger_close(&pinger);
  EXPECT_GE(result, 0);
  EXPECT_LT(result, 1000);
  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
}

}  // namespace
