// The command line with its engine, observed on the real program: it intercepts the traffic of
// the network namespace it runs in, so each case runs in a namespace pair of its own. Lines come
// from several threads: the main thread's lines keep their order, the interception workers' and
// the pinger's lines fall anywhere after "Packet Init".

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/namespace_pair.h"

namespace {

using namespace std::chrono_literals;
using testing_support::NamespacePair;

constexpr char kStartWorker[] = "Start Packet Thread";
constexpr char kEndWorker[] = "End Packet Thread";
constexpr int kWorkers = 2;  // one dispatch and one injection worker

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

class CommandLineEngineTest : public testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    std::string error;
    pair_ = NamespacePair::Create(&error);
    ASSERT_NE(pair_, nullptr) << error;
    // Programs started from this thread run in the client namespace.
    in_client_ = std::make_unique<NamespacePair::Enter>(pair_->client());
    ASSERT_TRUE(in_client_->ok());
  }
  void TearDown() override {
    in_client_.reset();
    pair_.reset();
  }

  static std::string Run(const std::vector<std::string>& argv) {
    return testing_support::RunProgram(argv).out;
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<NamespacePair::Enter> in_client_;
};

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
  EXPECT_EQ(Run({"/usr/sbin/nft", "list", "tables"}), "");
  EXPECT_EQ(Run({"/usr/sbin/iptables-nft-save"}).find("ZUDERE"), std::string::npos);
  EXPECT_EQ(Run({"/usr/sbin/ip6tables-nft-save"}).find("ZUDERE"), std::string::npos);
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

}  // namespace
