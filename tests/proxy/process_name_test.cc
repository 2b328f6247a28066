/*
 * Checks that ProcessNameOf keeps only the text after the last backslash of the image path the
 * recording driver reports for a pid. It yields an empty name when the driver knows no path, when
 * the path ends in a backslash, or when the name cannot be expressed in the locale. Each case
 * resets the driver first, so no path from an earlier case leaks in.
 */
#include "proxy/process_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/proxy/recording_driver.h"
#include "tests/support/case_name.h"

namespace {

struct NameCase {
  std::string name;
  std::wstring path;  // empty: the driver does not know the process
  std::string expected;
};

// Failure output names the case by its name alone.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.name;
}

class ProcessNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ProcessNameTest, KeepsTheLastComponent) {
  recording_driver::Reset();
  constexpr uint32_t kPid = 321;
  // An empty path skips SetImagePath, so the driver has no entry at all for the pid.
  if (!GetParam().path.empty()) recording_driver::SetImagePath(kPid, GetParam().path);
  EXPECT_EQ(proxy::ProcessNameOf(kPid), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProcessNameTest,
    testing::Values(
        NameCase{"DriveLetterPathCaseKept", L"C:\\Program Files\\App\\Chrome.EXE", "Chrome.EXE"},
        NameCase{"DeviceFormPath", L"\\Device\\HarddiskVolume9\\usr\\bin\\curl", "curl"},
        NameCase{"NoBackslashTakenWhole", L"chrome.exe", "chrome.exe"},
        NameCase{"TrailingBackslashIsUnnamed", L"C:\\Apps\\", ""},
        NameCase{"UnknownProcessIsUnnamed", L"", ""},
        // The locale cannot express it; the process must not end over an application's name.
        NameCase{"InexpressibleNameIsUnnamed", L"C:\\Apps\\caf\u00e9.exe", ""}),
    testing_support::CaseName());

}  // namespace
