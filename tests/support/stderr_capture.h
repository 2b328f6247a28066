#ifndef TESTS_SUPPORT_STDERR_CAPTURE_H_
#define TESTS_SUPPORT_STDERR_CAPTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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
  // Waits until what was captured so far holds `text`, for a line another thread writes after
  // the event the test saw; false after `timeout_ms`. Standard error is the capture's file now.
  bool WaitFor(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      std::ifstream file("/proc/self/fd/2");
      const std::string captured{std::istreambuf_iterator<char>(file), {}};
      if (captured.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  bool taken_ = false;
};

// `log` without the location server's "relay " lines, which an in-process server writes for
// every connection and channel it relayed.
inline std::string WithoutRelayLines(const std::string& log) {
  std::string kept;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    if (log.compare(at, 6, "relay ") != 0) kept.append(log, at, end - at);
    at = end;
  }
  return kept;
}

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
