/*
 * Checks what the log macros write to stderr. Warning and error lines carry their level, file and
 * line. A direct write appends a suppressed count only when that count is nonzero. A limit shared
 * by several threads keeps its budget and loses no dropped count. A failed assertion prints its
 * location and expression before the process dies.
 */
#include "doze/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DozeLog, WarnAndErrorLinesCarryLevelFileAndLine) {
  testing::internal::CaptureStderr();
  DOZE_LOG_WARN("Connection %p read error: %d", nullptr, -104);
  // __LINE__ minus one names the line of the macro call above, which is the line the record must
  // carry.
  const int warn_line = __LINE__ - 1;
  DOZE_LOG_ERROR("Cannot allocate memory");
  const int error_line = __LINE__ - 1;
  const std::string out = testing::internal::GetCapturedStderr();

  const std::string file = __FILE__;
  // The expected text holds glibc's rendering of a null %p, which is (nil).
  EXPECT_EQ(out, "[WARN] (" + file + ":" + std::to_string(warn_line) +
                     ") Connection (nil) read error: -104\n[ERROR] (" + file + ":" +
                     std::to_string(error_line) + ") Cannot allocate memory\n");
}

TEST(DozeLog, AWriteWithAHeadOfItsOwnTellsWhatWasDropped) {
  testing::internal::CaptureStderr();
  // A dropped count of zero adds nothing, while seven adds the suppressed note.
  doze_log_write("WARNING: part: ", "a record was refused", 0);
  doze_log_write("WARNING: part: ", "a record was refused", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: part: a record was refused\n"
            "WARNING: part: a record was refused (7 more like it suppressed)\n");
}

// Threads sharing one call site's budget: none may print beyond it, and every line they drop is
// told once by a later printed line or still counted.
TEST(DozeLog, ThreadsSharingALimitKeepItsBudgetAndLoseNoCount) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  doze_log_limit_t limit = {};
  std::atomic<unsigned long long> printed{0};
  std::atomic<unsigned long long> told{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; i++) {
        unsigned long long dropped = 0;
        // take reports whether this call may print and, through dropped, how many earlier calls it
        // stands for; the printing caller adds those to told.
        if (doze_log_limit_take(&limit, DOZE_LOG_LIMIT_BURST, &dropped)) {
          printed++;
          told += dropped;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // The lines are taken well within a second; a window boundary crossed meanwhile allows twice.
  EXPECT_GE(printed.load(), DOZE_LOG_LIMIT_BURST);
  EXPECT_LE(printed.load(), 2u * DOZE_LOG_LIMIT_BURST);
  // Each of the 8000 calls must be counted exactly once: printed, told by a later printed line, or
  // still held in limit.suppressed.
  EXPECT_EQ(printed + told + limit.suppressed, static_cast<unsigned long long>(kThreads) * kLines);
}

TEST(DozeLogDeathTest, AssertionsPrintFileFunctionLineAndExpression) {
  int r = -22;
  const void* client = nullptr;
  // EXPECT_DEATH runs the statement in a child process and matches the regex against what the
  // child writes to stderr.
  EXPECT_DEATH(DOZE_ASSERT(client != NULL),
               "^Assertion failed in .*log_test.cc: TestBody on line [0-9]+: client != NULL\n");
  // The EQ and NE forms print each operand in parentheses around the operator, so the regex
  // escapes them.
  EXPECT_DEATH(DOZE_ASSERT_EQ(r, 0),
               "^Assertion failed in .*log_test.cc: TestBody on line [0-9]+: \\(r\\) == \\(0\\)\n");
  EXPECT_DEATH(DOZE_ASSERT_NE(r, -22),
               "Assertion failed in .*: TestBody on line [0-9]+: \\(r\\) != \\(-22\\)\n");
}

}  // namespace
