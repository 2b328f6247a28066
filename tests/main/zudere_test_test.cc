// The command line's messages and exit codes, observed on the real program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

#include "tests/support/case_name.h"

namespace {

struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string expected_err;
  bool needs_driver = false;  // gets past the engine's creation
};

// The program registers no driver image yet: the one that intercepts a namespace's real traffic
// is still to come.
constexpr bool kProgramHasDriver = false;

class CommandLineTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, PrintsOnStandardErrorAndExitsWithZero) {
  if (GetParam().needs_driver && !kProgramHasDriver) {
    GTEST_SKIP() << "zudere-test has no driver image to open";
  }
  std::vector<std::string> argv = {ZUDERE_TEST_BINARY};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto child = testing_support::RunProgram(argv, "\n");
  EXPECT_EQ(child.err, GetParam().expected_err);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.exit_code, 0);
}

const std::string kUsage = "FATAL: Usage: zudere-test.exe preset_id location_id\n";
// Without a driver the engine cannot be made; the pinger that already ran is stopped quietly.
const std::string kNoDriver = "Packet Init\nFATAL: Unable to initialise zudere driver: FAIL\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    testing::Values(
        CommandCase{"NoArguments", {}, kUsage}, CommandCase{"OneArgument", {"3"}, kUsage},
        CommandCase{"ThreeArguments", {"3", "7", "1"}, kUsage},
        CommandCase{"DriverMissing", {"3", "7"}, kNoDriver},
        CommandCase{"NonNumericPreset", {"abc", "7"}, "FATAL: Unable to find rule: 0\n", true},
        CommandCase{"PresetZero", {"0", "7"}, "FATAL: Unable to find rule: 0\n", true},
        CommandCase{
            "TrailingGarbageIgnored", {"10x", "7"}, "FATAL: Unable to find rule: 10\n", true},
        CommandCase{"PresetPast32BitsSaturates",
                    {"4294967299", "7"},
                    "FATAL: Unable to find rule: 2147483647\n",
                    true},
        CommandCase{"LocationBelow32BitsSaturates",
                    {"3", "-99999999999"},
                    "FATAL: Unable to find location: -2147483648\n",
                    true}),
    testing_support::CaseName());

}  // namespace
