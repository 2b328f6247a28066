// The command line with its engine, observed on the real program: it intercepts the traffic of
// the network namespace it runs in, so each case runs in a namespace pair of its own. Lines come
// from several threads: the main thread's lines keep their order, the interception workers' and
// the pinger's lines fall anywhere after "Packet Init".

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/main/in_namespace_pair.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/namespace_pair.h"

namespace {

using namespace std::chrono_literals;
using testing_support::NamespacePair;

constexpr char kStartWorker[] = "Start Packet Thread";
constexpr char kEndWorker[] = "End Packet Thread";
constexpr int kWorkers = 3;  // the driver session's two reading threads and its injection worker

struct RunCase {
  const char* name;
  std::vector<std::string> arguments;
  bool enter_after_ping;  // else standard input ends at once
  std::vector<std::string> main_lines;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

bool IsPing(const std::string& line) {
  static const std::regex kPing("Ping: -?[0-9]+");
  return std::regex_match(line, kPing);
}

// What the stand-in driver tells of itself (how it attributes processes, its warnings) is not
// the program's own output.
bool IsDriversOwn(const std::string& line) {
  return line.rfind("netfilter: ", 0) == 0 || line.rfind("WARNING: netfilter: ", 0) == 0 ||
         line.rfind("WARNING: filterdriver: ", 0) == 0;
}

class CommandLineEngineTest : public InNamespacePair,
                              public testing::WithParamInterface<RunCase> {};

TEST_P(CommandLineEngineTest, PrintsItsLinesAndLeavesTheNamespaceClean) {
  std::vector<std::string> argv = {ZUDERE_TEST_BINARY};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  testing_support::RunningProgram program(argv);
  std::string input;
  if (GetParam().enter_after_ping) {
    ASSERT_TRUE(program.WaitForError("Ping: ", 20s)) << program.output().err;
    input = "\n";
  }
  const testing_support::ChildOutput child = program.Finish(input, 30s);
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "");

  std::vector<std::string> main_lines;
  int started = 0, ended = 0, pings = 0;
  bool workers_in_order = true;
  for (const std::string& line : Lines(child.err)) {
    if (line == kStartWorker) {
      ++started;
    } else if (line == kEndWorker) {
      // A worker ends after it started, and only once the main thread is done.
      workers_in_order = workers_in_order && ++ended <= started &&
                         main_lines.size() == GetParam().main_lines.size();
    } else if (IsPing(line)) {
      ++pings;
    } else if (!IsDriversOwn(line)) {
      main_lines.push_back(line);
    }
  }
  EXPECT_EQ(main_lines, GetParam().main_lines) << child.err;
  EXPECT_EQ(started, kWorkers) << child.err;
  EXPECT_EQ(ended, kWorkers) << child.err;
  EXPECT_TRUE(workers_in_order) << child.err;
  if (GetParam().enter_after_ping) {
    EXPECT_GE(pings, 1) << child.err;
  }

  // Its rules went with it.
  ExpectNoRulesLeft();
}

const std::vector<std::string> kRunLines = {"Packet Init", "Press enter key to stop...",
                                            "Stopping..."};

std::vector<std::string> Fatal(const std::string& text) {
  return {"Packet Init", "FATAL: " + text};
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineEngineTest,
    testing::Values(
        RunCase{"RunsUntilEnter", {"3", "7"}, true, kRunLines},
        RunCase{"EndOfInputStops", {"3", "7"}, false, kRunLines},
        RunCase{"NonNumericPreset", {"abc", "7"}, false, Fatal("Unable to find rule: 0")},
        RunCase{"PresetZero", {"0", "7"}, false, Fatal("Unable to find rule: 0")},
        RunCase{"TrailingGarbageIgnored", {"10x", "7"}, false, Fatal("Unable to find rule: 10")},
        RunCase{"PresetPast32BitsSaturates",
                {"4294967299", "7"},
                false,
                Fatal("Unable to find rule: 2147483647")},
        RunCase{"LocationBelow32BitsSaturates",
                {"3", "-99999999999"},
                false,
                Fatal("Unable to find location: -2147483648")}),
    testing_support::CaseName());

// A UDP socket on an address of the world that plays a location server.
class PlayedServer {
 public:
  explicit PlayedServer(const std::string& ip) {
    address_ = testing_support::SocketAddress(ip, 0);
    fd_ = socket(address_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof(address_);
    bound_ =
        fd_ >= 0 &&
        bind(fd_, reinterpret_cast<const sockaddr*>(&address_),
             address_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) == 0;
  }
  ~PlayedServer() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  uint16_t port() const { return testing_support::PortOf(address_); }

  // One datagram within `timeout_ms`, and who sent it; empty when none came.
  std::string Receive(int timeout_ms, sockaddr_storage& from) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return {};
    char buffer[2048];
    socklen_t length = sizeof(from);
    const ssize_t n =
        recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  void Answer(const sockaddr_storage& to, const std::string& bytes) {
    (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_storage address_{};
};

struct ConfiguredCase {
  const char* name;
  const char* server;  // the world's address that plays the location server
  const char* id;      // the id the locations file gives it
  std::vector<std::string> arguments;
};

class ConfiguredLocationTest : public InNamespacePair,
                               public testing::WithParamInterface<ConfiguredCase> {
 protected:
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    InNamespacePair::TearDown();
  }
  std::string folder_;
};

// The locations file moves a location to a server of its own, on a port of its own, and the
// credential file replaces the built-in credential: the program pings that server with it. A
// preset that picks its own location takes the file's entry for it.
TEST_P(ConfiguredLocationTest, PingsTheFilesServerWithTheFilesCredential) {
  std::unique_ptr<PlayedServer> server;
  {
    NamespacePair::Enter in_world(pair_->world());
    ASSERT_TRUE(in_world.ok());
    server = std::make_unique<PlayedServer>(GetParam().server);
    ASSERT_TRUE(server->bound());
  }
  const uint16_t port = server->port();
  const std::string host = std::string(GetParam().server).find(':') != std::string::npos
                               ? "[" + std::string(GetParam().server) + "]"
                               : GetParam().server;
  char folder[] = "/tmp/zudere-config-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  folder_ = folder;
  std::ofstream(folder_ + "/locations")
      << "# the test's server\n"
      << GetParam().id << " " << host << ":" << port << "  Mine\n";
  std::string credential(192, '\0');
  for (size_t i = 0; i < credential.size(); ++i) credential[i] = static_cast<char>(i * 5 + 3);
  std::ofstream(folder_ + "/credential", std::ios::binary) << credential;

  std::vector<std::string> argv = {"/usr/bin/env", "ZUDERE_CONFIG_DIR=" + folder_,
                                   ZUDERE_TEST_BINARY};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  testing_support::RunningProgram program(argv);
  sockaddr_storage pinger{};
  const std::string hello = server->Receive(20000, pinger);
  ASSERT_EQ(hello.size(), 249u) << program.output().err;
  EXPECT_EQ(hello[0], 4);  // a ping
  // The credential's header, number, tag and ticket travel in clear.
  EXPECT_EQ(hello.substr(1, 152), credential.substr(0, 152));
  server->Answer(pinger, "p");
  ASSERT_TRUE(program.WaitForError("Ping: ", 10s)) << program.output().err;
  const testing_support::ChildOutput child = program.Finish("\n", 30s);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_TRUE(std::regex_search(child.err, std::regex("\nPing: [0-9]+\n"))) << child.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfiguredLocationTest,
    testing::Values(ConfiguredCase{"NewIdOverIpv6", NamespacePair::kWorld6, "50", {"3", "50"}},
                    ConfiguredCase{
                        "OwnLocationOfAPreset", NamespacePair::kWorld4, "1020", {"9", "3"}}),
    testing_support::CaseName());

}  // namespace
