// Rate-limited warnings, with the one-second window waited out for real.
#include "doze/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

// DOZE_LOG_WARN_LIMITED keeps its budget per call site, so every warning in the test must come
// from this one line.
void Warn(int i) {
  DOZE_LOG_WARN_LIMITED("datagram %d dropped", i);
}

TEST(DozeLogLimit, ABurstPrintsAFewLinesAndTheNextWindowCountsTheRest) {
  constexpr int kBurst = 100;
  testing::internal::CaptureStderr();
  for (int i = 0; i < kBurst; i++) Warn(i);
  // Sleeping past one second moves into a new window, so the next warning prints and reports what
  // the old window dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Warn(kBurst);
  const std::string out = testing::internal::GetCapturedStderr();

  // Of 100 warnings only DOZE_LOG_LIMIT_BURST print in the first window, and the one after the
  // sleep adds one more line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), DOZE_LOG_LIMIT_BURST + 1) << out;
  EXPECT_NE(out.find("datagram 0 dropped\n"), std::string::npos) << out;
  // The late line tells how many of the 100 were held back: 100 minus the burst.
  EXPECT_NE(out.find("datagram " + std::to_string(kBurst) + " dropped (" +
                     std::to_string(kBurst - DOZE_LOG_LIMIT_BURST) + " more like it suppressed)\n"),
            std::string::npos)
      << out;
}

}  // namespace
