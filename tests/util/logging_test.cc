/*
 * Each log statement runs in a child process through RunInChild. The test compares the child's
 * exact stderr, its empty stdout and its exit code, so a fatal path can end the process without
 * ending the test run. INFO writes nothing and USER writes the bare text, while WARNING, ERROR and
 * FATAL prefix the level name. FATAL exits with 37 unless LOG_FATAL_CODE gives another code, and
 * CHECK failures take the same fatal path with the checked expression in the text. Further tests
 * cover whole lines under concurrent threads and the LogLevelName, FormatString and
 * UstringToVstring helpers.
 */
#include "util/logging.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

#include "tests/support/case_name.h"

namespace {

using testing_support::RunInChild;

// body runs in the child; expected_err is the whole of stderr, newline included.
struct EmitCase {
  const char* name;
  std::function<void()> body;
  std::string expected_err;
  int expected_exit;
};

class LoggingEmitTest : public testing::TestWithParam<EmitCase> {};

// Any output on stdout fails the case, whatever the level.
TEST_P(LoggingEmitTest, WritesExactlyAndExitsWithItsCode) {
  const EmitCase& c = GetParam();
  const auto child = RunInChild(c.body);
  EXPECT_EQ(child.err, c.expected_err);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.exit_code, c.expected_exit);
}

// The values come through calls, so the checked expression shows up verbatim in the failure text,
// as in "One() == 2".
int Zero() {
  return 0;
}
int One() {
  return 1;
}

// A CHECK failure reads "CHECK failed: " plus the expression as written, then ": " and any
// streamed text. CHECK_EQ wraps each operand in parentheses and still ends with ": " when nothing
// is streamed. LOG_FATAL_CODE(0) prints FATAL yet exits 0. Levels 5 and -1 give the same message,
// whose expression shows only the upper bound. The format failure message has no trailing newline.
INSTANTIATE_TEST_SUITE_P(
    Levels, LoggingEmitTest,
    testing::Values(
        EmitCase{"InfoIsDiscarded", [] { LOG(INFO) << "Add DNS: " << 1; }, "", 0},
        EmitCase{"UserIsBare", [] { LOG(USER) << "Stopping..."; }, "Stopping...\n", 0},
        EmitCase{"UserWithInteger", [] { LOG(USER) << "Ping: " << 42; }, "Ping: 42\n", 0},
        EmitCase{"UserNegativeInteger", [] { LOG(USER) << "Ping: " << -1; }, "Ping: -1\n", 0},
        EmitCase{"Warning", [] { LOG(WARNING) << "w"; }, "WARNING: w\n", 0},
        EmitCase{"Error", [] { LOG(ERROR) << "x"; }, "ERROR: x\n", 0},
        EmitCase{"FatalExits37", [] { LOG(FATAL) << "boom"; }, "FATAL: boom\n", 37},
        EmitCase{"FatalWithOwnCode", [] { LOG_FATAL_CODE(0) << "bye"; }, "FATAL: bye\n", 0},
        EmitCase{"FatalWithOtherCode", [] { LOG_FATAL_CODE(5) << "five"; }, "FATAL: five\n", 5},
        EmitCase{"FatalStopsTheCaller",
                 [] {
                   // The USER line must not appear, because the fatal message ends the child
                   // first.
                   LOG(FATAL) << "first";
                   LOG(USER) << "never";
                 },
                 "FATAL: first\n", 37},
        EmitCase{"CheckPasses", [] { CHECK(One() == 1) << "unused"; }, "", 0},
        EmitCase{"CheckFails", [] { CHECK(One() == 2) << "more"; },
                 "FATAL: CHECK failed: One() == 2: more\n", 37},
        EmitCase{"CheckEqFails",
                 [] {
                   // A named variable, so the message reads "(r) == (0)".
                   const int r = One();
                   CHECK_EQ(r, 0);
                 },
                 "FATAL: CHECK failed: (r) == (0): \n", 37},
        EmitCase{"CheckEqPasses", [] { CHECK_EQ(Zero(), 0); }, "", 0},
        EmitCase{"CheckInsideIfElse",
                 [] {
                   // An unbraced if/else: the else has to stay bound to this if with CHECK written
                   // as one statement, and nothing may be printed.
                   if (One() == 1)
                     CHECK(true);
                   else
                     LOG(USER) << "wrong branch";
                 },
                 "", 0},
        EmitCase{"LevelNameOutOfRange", [] { util::LogLevelName(static_cast<util::LogLevel>(5)); },
                 "FATAL: CHECK failed: static_cast<int>(level) < 5: LogLevelName: level out of "
                 "range, there are only 5 levels.\n",
                 37},
        EmitCase{"LevelNameNegative", [] { util::LogLevelName(static_cast<util::LogLevel>(-1)); },
                 "FATAL: CHECK failed: static_cast<int>(level) < 5: LogLevelName: level out of "
                 "range, there are only 5 levels.\n",
                 37},
        EmitCase{"FormatFailure",
                 [] {
                   std::string out;
                   // An unconvertible wide argument makes the formatter fail in the C locale.
                   util::FormatString(out, "%ls", L"\u00e9");
                 },
                 "Fatal error formatting string: -1", 37},
        // The C library prints nothing of a wide text it cannot convert; the closing quote and
        // the newline must come all the same.
        EmitCase{"UnconvertibleWideText", [] { util::UstringToVstring(L"caf\u00e9"); },
                 "UstringToVstring: invalid input \"\"\n", 37}),
    testing_support::CaseName());

// Threads that log at once each keep their line whole.
TEST(LogMessage, LinesOfConcurrentThreadsStayWhole) {
  // Eight threads of 2000 lines each give 16000 identical lines. The expected stderr is their
  // plain concatenation, so any line split or interleaved by another thread fails the comparison.
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const auto child = RunInChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kLines; ++i) LOG(USER) << "Start Packet Thread";
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::string expected;
  for (int i = 0; i < kThreads * kLines; ++i) expected += "Start Packet Thread\n";
  EXPECT_EQ(child.err, expected);
}

// Each of the five levels maps to the enumerator's own name.
TEST(LogLevelName, NamesEveryLevel) {
  EXPECT_STREQ(util::LogLevelName(util::INFO), "INFO");
  EXPECT_STREQ(util::LogLevelName(util::USER), "USER");
  EXPECT_STREQ(util::LogLevelName(util::WARNING), "WARNING");
  EXPECT_STREQ(util::LogLevelName(util::ERROR), "ERROR");
  EXPECT_STREQ(util::LogLevelName(util::FATAL), "FATAL");
}

// FormatString replaces the whole string rather than appending, and an empty result leaves it
// empty.
TEST(FormatString, ReplacesTheWholeContent) {
  std::string out = "previous content";
  util::FormatString(out, "Unable to find rule: %d", 10);
  EXPECT_EQ(out, "Unable to find rule: 10");
  util::FormatString(out, "%s", "");
  EXPECT_EQ(out, "");
}

// A 5002-character result must come back complete.
TEST(FormatString, HandlesLongResults) {
  std::string out;
  const std::string long_text(5000, 'a');
  util::FormatString(out, "<%s>", long_text.c_str());
  EXPECT_EQ(out, "<" + long_text + ">");
}

// The C-string form gives a buffer read by indexing and get(); even empty input yields the
// terminating NUL at index 0. The std::wstring form compares equal to the narrow text.
TEST(UstringToVstring, ConvertsAndTerminates) {
  const auto empty = util::UstringToVstring(L"");
  EXPECT_EQ(empty[0], '\0');
  const auto path = util::UstringToVstring(L"C:\\Program Files\\App\\Chrome.EXE");
  EXPECT_STREQ(path.get(), "C:\\Program Files\\App\\Chrome.EXE");
  EXPECT_EQ(util::UstringToVstring(std::wstring(L"chrome.exe")), "chrome.exe");
}

}  // namespace
