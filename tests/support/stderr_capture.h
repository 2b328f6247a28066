#ifndef TESTS_SUPPORT_STDERR_CAPTURE_H_
#define TESTS_SUPPORT_STDERR_CAPTURE_H_

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Captures standard error (the descriptor, so other threads' lines too) from construction until
// Take; a test that fails early still releases the capture.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Checks that `log` is exactly one "[WARN] (file:line) " line of `file` ending in `message`.
inline void ExpectOneWarning(const std::string& log, const std::string& file,
                             const std::string& message) {
  const std::string prefix = "[WARN] (" + file + ":";
  const std::string suffix = ") " + message + "\n";
  EXPECT_EQ(log.rfind(prefix, 0), 0u) << log;
  EXPECT_GE(log.size(), suffix.size()) << log;
  if (log.size() >= suffix.size()) {
    EXPECT_EQ(log.substr(log.size() - suffix.size()), suffix) << log;
  }
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STDERR_CAPTURE_H_
