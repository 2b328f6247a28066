// The command line's usage messages, configuration faults and exit codes, observed on the real
// program. Both stop it before anything starts; the cases that get as far as the engine intercept
// traffic and run in a namespace of their own (lab test).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

struct ConfigCase {
  const char* name;
  const char* file;
  std::string content;
  std::string fault;  // after the file's path
};

class BadConfigTest : public testing::TestWithParam<ConfigCase> {};

// A configuration file that is there but bad never falls back to the built-in values: the
// program stops with one line naming the file and the fault, and a failure code.
TEST_P(BadConfigTest, StopsTheProgramWithALineNamingTheFile) {
  char folder[] = "/tmp/zudere-config-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/" + GetParam().file;
  std::ofstream(path, std::ios::binary) << GetParam().content;
  const auto child = testing_support::RunProgram(
      {"/usr/bin/env", std::string("ZUDERE_CONFIG_DIR=") + folder, ZUDERE_TEST_BINARY, "3", "7"},
      "\n");
  std::filesystem::remove_all(folder);
  EXPECT_EQ(child.err, "FATAL: " + path + GetParam().fault + "\n");
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.exit_code, 37);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadConfigTest,
    testing::Values(ConfigCase{"DuplicateId", "locations", "# mine\n7 198.51.100.7\n7 [::7]\n",
                               ":3: duplicate id 7 (first on line 2)"},
                    ConfigCase{"ShortCredential", "credential", std::string(100, 'k'),
                               ": holds fewer than 192 bytes"}),
    testing_support::CaseName());

}  // namespace
