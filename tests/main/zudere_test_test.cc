// The command line's usage messages and exit codes, observed on the real program. The cases that
// get as far as the engine intercept traffic and run in a namespace of their own (lab test).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace {

struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
};

class CommandLineTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, PrintsUsageOnStandardErrorAndExitsWithZero) {
  std::vector<std::string> argv = {ZUDERE_TEST_BINARY};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto child = testing_support::RunProgram(argv, "\n");
  EXPECT_EQ(child.err, "FATAL: Usage: zudere-test.exe preset_id location_id\n");
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest,
                         testing::Values(CommandCase{"NoArguments", {}},
                                         CommandCase{"OneArgument", {"3"}},
                                         CommandCase{"ThreeArguments", {"3", "7", "1"}}),
                         testing_support::CaseName());

}  // namespace
