// The location-server program: its command line, and a clean exit on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

struct SignalCase {
  const char* name;
  int signum;
};

class LocationServerSignal : public testing::TestWithParam<SignalCase> {};

// Started by hand: the test must see it listen before it signals.
TEST_P(LocationServerSignal, StopsCleanly) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    execl(LOCATION_SERVER_PATH, LOCATION_SERVER_PATH, "--listen", "127.0.0.1:0", "--listen",
          "[::1]:0", "--dns", "127.0.0.1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);

  std::string log;
  char buf[512];
  ssize_t n;
  auto listening = [&] {
    size_t count = 0;
    for (size_t at = log.find("Listening on"); at != std::string::npos;
         at = log.find("Listening on", at + 1)) {
      count++;
    }
    return count;
  };
  while (listening() < 2 && (n = read(err[0], buf, sizeof(buf))) > 0) log.append(buf, n);
  ASSERT_EQ(listening(), 2u) << log;
  kill(pid, GetParam().signum);
  while ((n = read(err[0], buf, sizeof(buf))) > 0) log.append(buf, n);
  close(err[0]);

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("Stopping"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, LocationServerSignal,
                         testing::Values(SignalCase{"Interrupt", SIGINT},
                                         SignalCase{"Terminate", SIGTERM}),
                         testing_support::CaseName());

}  // namespace
