// The stand-in driver's warnings: each call site has its own budget, and the line that follows a
// dropped run counts it.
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

}  // namespace
