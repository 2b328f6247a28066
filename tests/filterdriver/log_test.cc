// The stand-in driver's lines: each warning's call site has its own budget, and the line that
// follows a dropped run counts it; what a run says once is never dropped.
#include "filterdriver/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/stderr_capture.h"

namespace {

int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

TEST(FilterdriverLog, EachCallSiteIsLimitedOnItsOwn) {
  testing_support::StderrCapture log;
  for (int i = 0; i < 25; ++i) FILTERDRIVER_WARN("netfilter", "a flood");
  FILTERDRIVER_WARN("filterdriver", "another place");
  const std::string text = log.Take();
  EXPECT_EQ(CountLines(text, "WARNING: netfilter: a flood"), 10) << text;
  EXPECT_EQ(CountLines(text, "WARNING: filterdriver: another place"), 1) << text;
}

// What a run says once goes out whole and is never limited: a start that fails twice in a second
// says why both times.
TEST(FilterdriverLog, LinesOfARunAreWrittenWhole) {
  testing_support::StderrCapture log;
  for (int i = 0; i < 12; ++i) filterdriver::WriteLine("ERROR: netfilter: ", "cannot start: x");
  const std::string text = log.Take();
  EXPECT_EQ(CountLines(text, "ERROR: netfilter: cannot start: x"), 12) << text;
  EXPECT_EQ(text.find("suppressed"), std::string::npos) << text;
}

}  // namespace
