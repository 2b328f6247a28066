#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DozeLog, WarnAndErrorLinesCarryLevelFileAndLine) {
  testing::internal::CaptureStderr();
  DOZE_LOG_WARN("Connection %p read error: %d", nullptr, -104);
  const int warn_line = __LINE__ - 1;
  DOZE_LOG_ERROR("Cannot allocate memory");
  const int error_line = __LINE__ - 1;
  const std::string out = testing::internal::GetCapturedStderr();

  const std::string file = __FILE__;
  EXPECT_EQ(out, "[WARN] (" + file + ":" + std::to_string(warn_line) +
                     ") Connection (nil) read error: -104\n[ERROR] (" + file + ":" +
                     std::to_string(error_line) + ") Cannot allocate memory\n");
}

TEST(DozeLogDeathTest, AssertionsPrintFileFunctionLineAndExpression) {
  int r = -22;
  const void* client = nullptr;
  EXPECT_DEATH(DOZE_ASSERT(client != NULL),
               "^Assertion failed in .*log_test.cc: TestBody on line [0-9]+: client != NULL\n");
  EXPECT_DEATH(DOZE_ASSERT_EQ(r, 0),
               "^Assertion failed in .*log_test.cc: TestBody on line [0-9]+: \\(r\\) == \\(0\\)\n");
  EXPECT_DEATH(DOZE_ASSERT_NE(r, -22),
               "Assertion failed in .*: TestBody on line [0-9]+: \\(r\\) != \\(-22\\)\n");
}

}  // namespace
