/*
 * Tests DeviceNameTable, which turns device-form paths such as \Device\HarddiskVolume1\... into
 * drive-letter paths. It runs against a faked volume list, faked symbolic links and "ntdll"
 * exports that can be hidden. Each parameterised case sets up drives and links, translates a path
 * twice, and checks the result and rebuilds(). The count is 1 after the first Translate; a second
 * miss adds one more, while a hit leaves it at 1. Further tests cover a volume added later, the
 * process-wide TranslateDevicePath, and look-ups from several threads at once.
 */
#include "driver/image_names.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/volume.h"
#include "tests/support/case_name.h"

namespace nfapi {
namespace {

struct DriveSpec {
  wchar_t letter;
  const wchar_t* target;
  uint32_t type;
};

struct LinkSpec {
  const wchar_t* name;
  const wchar_t* target;
};

// rebuilds_after_two is 1 when the path resolves and 2 when it stays unchanged.
struct TranslateCase {
  const char* name;
  std::vector<DriveSpec> drives;  // besides C: -> \Device\HarddiskVolume1
  std::vector<LinkSpec> links;
  const char* hidden_symbol;  // an "ntdll" export taken away, or null
  std::wstring path;
  std::wstring expected;
  int rebuilds_after_two;  // one per miss
};

class DeviceNameTableTest : public testing::TestWithParam<TranslateCase> {
 protected:
  void SetUp() override { platform::ResetVolumesForTesting(); }
  void TearDown() override {
    // Both exports are unhidden whichever one a case hid, so a hidden export cannot carry into the
    // next test.
    for (const char* symbol : {"NtOpenSymbolicLinkObject", "NtQuerySymbolicLinkObject"}) {
      platform::HideSymbolForTesting("ntdll", symbol, false);
    }
    platform::ResetVolumesForTesting();
  }
};

TEST_P(DeviceNameTableTest, TranslatesToDriveLetterForm) {
  const TranslateCase& c = GetParam();
  for (const DriveSpec& drive : c.drives) {
    platform::AddDriveForTesting(drive.letter, drive.target, drive.type);
  }
  for (const LinkSpec& link : c.links) platform::AddSymbolicLinkForTesting(link.name, link.target);
  if (c.hidden_symbol != nullptr) platform::HideSymbolForTesting("ntdll", c.hidden_symbol, true);

  // The link functions are loaded after any hiding, so a hidden export is already missing when the
  // table is built.
  DeviceNameTable table(LoadLinkFunctions());
  EXPECT_EQ(table.Translate(c.path), c.expected);
  EXPECT_EQ(table.rebuilds(), 1);
  EXPECT_EQ(table.Translate(c.path), c.expected);
  EXPECT_EQ(table.rebuilds(), c.rebuilds_after_two);
}

constexpr uint32_t kFixed = platform::kDriveFixed;
// One link, \Device\LinkD to \Device\HarddiskVolume4, shared by the cases that put drive D: on the
// link name.
const std::vector<LinkSpec> kLinkD = {{L"\\Device\\LinkD", L"\\Device\\HarddiskVolume4"}};

// Traced: with D: on \Device\LinkD, both the link name and its target become D:\app.exe. For a
// remote or CD-ROM drive, or with either link export hidden, the target is not followed, so that
// path stays unchanged and misses twice. The link name still maps for a remote drive. Matching is
// case-sensitive and by whole name: HarddiskVolume10 gives D:, not C: plus "0".
INSTANTIATE_TEST_SUITE_P(
    Paths, DeviceNameTableTest,
    testing::Values(
        TranslateCase{"default_volume",
                      {},
                      {},
                      nullptr,
                      L"\\Device\\HarddiskVolume1\\usr\\bin\\curl",
                      L"C:\\usr\\bin\\curl",
                      1},
        TranslateCase{"unknown_volume_unchanged",
                      {},
                      {},
                      nullptr,
                      L"\\Device\\HarddiskVolume9\\app.exe",
                      L"\\Device\\HarddiskVolume9\\app.exe",
                      2},
        TranslateCase{"case_sensitive",
                      {},
                      {},
                      nullptr,
                      L"\\device\\harddiskvolume1\\app.exe",
                      L"\\device\\harddiskvolume1\\app.exe",
                      2},
        TranslateCase{"whole_volume_name_only",
                      {{L'D', L"\\Device\\HarddiskVolume10", kFixed}},
                      {},
                      nullptr,
                      L"\\Device\\HarddiskVolume10\\app.exe",
                      L"D:\\app.exe",
                      1},
        TranslateCase{"link_name",
                      {{L'D', L"\\Device\\LinkD", kFixed}},
                      kLinkD,
                      nullptr,
                      L"\\Device\\LinkD\\app.exe",
                      L"D:\\app.exe",
                      1},
        TranslateCase{"link_target",
                      {{L'D', L"\\Device\\LinkD", kFixed}},
                      kLinkD,
                      nullptr,
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      L"D:\\app.exe",
                      1},
        TranslateCase{"remote_not_resolved",
                      {{L'D', L"\\Device\\LinkD", platform::kDriveRemote}},
                      kLinkD,
                      nullptr,
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      2},
        TranslateCase{"cd_rom_not_resolved",
                      {{L'D', L"\\Device\\LinkD", platform::kDriveCdRom}},
                      kLinkD,
                      nullptr,
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      2},
        TranslateCase{"remote_name_still_mapped",
                      {{L'D', L"\\Device\\LinkD", platform::kDriveRemote}},
                      kLinkD,
                      nullptr,
                      L"\\Device\\LinkD\\app.exe",
                      L"D:\\app.exe",
                      1},
        TranslateCase{"no_open_export",
                      {{L'D', L"\\Device\\LinkD", kFixed}},
                      kLinkD,
                      "NtOpenSymbolicLinkObject",
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      2},
        TranslateCase{"no_query_export",
                      {{L'D', L"\\Device\\LinkD", kFixed}},
                      kLinkD,
                      "NtQuerySymbolicLinkObject",
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      L"\\Device\\HarddiskVolume4\\app.exe",
                      2},
        TranslateCase{"non_ascii",
                      {},
                      {},
                      nullptr,
                      L"\\Device\\HarddiskVolume1\\Users\\J\u00fcrgen\\\u65e5\u672c\U0001F600.exe",
                      L"C:\\Users\\J\u00fcrgen\\\u65e5\u672c\U0001F600.exe",
                      1}),
    testing_support::CaseName());

// C:\a hits with the first build. The new E: volume misses, and the second rebuild finds it; the
// later C: look-up hits, so the count stays at 2.
TEST_F(DeviceNameTableTest, VolumeAddedLaterIsFoundAfterOneRebuild) {
  DeviceNameTable table(LoadLinkFunctions());
  EXPECT_EQ(table.Translate(L"\\Device\\HarddiskVolume1\\a"), L"C:\\a");
  platform::AddDriveForTesting(L'E', L"\\Device\\HarddiskVolume5", kFixed);
  EXPECT_EQ(table.Translate(L"\\Device\\HarddiskVolume5\\b"), L"E:\\b");
  EXPECT_EQ(table.rebuilds(), 2);
  EXPECT_EQ(table.Translate(L"\\Device\\HarddiskVolume1\\a"), L"C:\\a");
  EXPECT_EQ(table.rebuilds(), 2);
}

TEST_F(DeviceNameTableTest, ProcessWideTableTranslates) {
  // After the fixture's reset only the default C: volume exists, and the process-wide table maps
  // it like a local one.
  EXPECT_EQ(TranslateDevicePath(L"\\Device\\HarddiskVolume1\\usr\\bin\\curl"),
            L"C:\\usr\\bin\\curl");
}

// Four threads each make 200 look-ups. When (i + t) % 10 == 0, the tenth look-ups at offsets
// staggered per thread, a thread asks for an unknown device, and that miss rebuilds while the
// others translate. Every result must still be right.
TEST_F(DeviceNameTableTest, ConcurrentLookUpsAndRebuilds) {
  DeviceNameTable table(LoadLinkFunctions());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 10 == 0) {
          EXPECT_EQ(table.Translate(L"\\Device\\Unknown\\x"), L"\\Device\\Unknown\\x");
        } else {
          EXPECT_EQ(table.Translate(L"\\Device\\HarddiskVolume1\\x"), L"C:\\x");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace nfapi
