/*
 * Tests the emulated drive and volume layer: the list of drive roots, the device target behind a
 * drive, drive types, and the symbolic-link exports reached through the NTDLL library. Every
 * fixture resets the drive table before and after each test, so drives and links added for one
 * test never leak into another. Out of the reset, the table holds only C:, whose target is
 * \Device\HarddiskVolume1. Drives and links are added through the ForTesting hooks and then
 * observed through the public calls.
 */
#include "platform/volume.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/library.h"
#include "platform/sync.h"
#include "tests/support/case_name.h"

namespace platform {
namespace {

class VolumeTest : public testing::Test {
 protected:
  // Resets on both sides, so each test starts from the default table and leaves it as it found it.
  void SetUp() override { ResetVolumesForTesting(); }
  void TearDown() override { ResetVolumesForTesting(); }
};

TEST_F(VolumeTest, DriveStringsListEveryRootDoubleNullTerminated) {
  wchar_t buffer[16];
  // With only C:, the list is "C:\" plus its null, which is 4 characters, followed by the list's
  // final null. The return value leaves out that final null, so it is 4.
  ASSERT_EQ(LogicalDriveStrings(16, buffer), 4u) << "the list without its final null";
  EXPECT_EQ(std::wstring(buffer, 5), std::wstring(L"C:\\\0\0", 5));

  AddDriveForTesting(L'z', L"\\Device\\Mup", kDriveRemote);
  AddDriveForTesting(L'D', L"\\Device\\CdRom0", kDriveCdRom);
  // With C, D and z added, the list is 3 × 4 = 12 characters plus the final null, 13 in all. A
  // 12-character buffer is too small, so the call returns the 13 it needs. The lower-case z comes
  // out as Z, and the roots are ordered by letter even though z was added before D.
  EXPECT_EQ(LogicalDriveStrings(12, buffer), 13u) << "too small: the size needed";
  ASSERT_EQ(LogicalDriveStrings(16, buffer), 12u);
  EXPECT_EQ(std::wstring(buffer, 13), std::wstring(L"C:\\\0D:\\\0Z:\\\0\0", 13));
}

TEST_F(VolumeTest, DeviceTargetOfADrive) {
  wchar_t buffer[64];
  // The target \Device\HarddiskVolume1 is 23 characters. Adding its null and the list's closing
  // null gives 25 written, so index 24 holds the second null.
  const uint32_t written = QueryDeviceTarget(L"C:", buffer, 64);
  EXPECT_EQ(std::wstring(buffer), L"\\Device\\HarddiskVolume1");
  EXPECT_EQ(written, 25u) << "target, its null and the list's null";
  EXPECT_EQ(buffer[24], 0);

  EXPECT_EQ(QueryDeviceTarget(L"Q:", buffer, 64), 0u);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // A 10-character buffer cannot hold the 25 characters needed, so the call returns 0 and sets
  // insufficient buffer.
  EXPECT_EQ(QueryDeviceTarget(L"C:", buffer, 10), 0u);
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
}

struct DriveTypeCase {
  const char* name;
  const wchar_t* root;
  uint32_t type;
};

// Inherits VolumeTest, so each parameter starts from the reset table before adding its own drives.
class DriveTypeTest : public VolumeTest, public testing::WithParamInterface<DriveTypeCase> {};

TEST_P(DriveTypeTest, ReportsTheTypeOfARoot) {
  AddDriveForTesting(L'N', L"\\Device\\Mup\\server", kDriveRemote);
  AddDriveForTesting(L'E', L"\\Device\\CdRom0", kDriveCdRom);
  EXPECT_EQ(GetDriveType(GetParam().root), GetParam().type);
}

// Lower-case "c:\" matches C:. "C:" without its backslash is not a root and, like the unknown Q:,
// gives kDriveNoRootDir.
INSTANTIATE_TEST_SUITE_P(Roots, DriveTypeTest,
                         testing::Values(DriveTypeCase{"fixed", L"C:\\", kDriveFixed},
                                         DriveTypeCase{"lower_case", L"c:\\", kDriveFixed},
                                         DriveTypeCase{"remote", L"N:\\", kDriveRemote},
                                         DriveTypeCase{"cd_rom", L"E:\\", kDriveCdRom},
                                         DriveTypeCase{"unknown", L"Q:\\", kDriveNoRootDir},
                                         DriveTypeCase{"not_a_root", L"C:", kDriveNoRootDir}),
                         testing_support::CaseName());

class SymbolicLinkTest : public VolumeTest {
 protected:
  // Loads NTDLL and resolves the two symbolic-link exports as typed function pointers. TearDown
  // unloads the module before resetting the drive table.
  void SetUp() override {
    VolumeTest::SetUp();
    module_ = LoadLibrary("NTDLL");
    ASSERT_NE(module_, nullptr);
    open_ =
        reinterpret_cast<OpenSymbolicLinkFunction>(FindSymbol(module_, "NtOpenSymbolicLinkObject"));
    query_ = reinterpret_cast<QuerySymbolicLinkFunction>(
        FindSymbol(module_, "NtQuerySymbolicLinkObject"));
    ASSERT_NE(open_, nullptr);
    ASSERT_NE(query_, nullptr);
  }
  void TearDown() override {
    UnloadLibrary(module_);
    VolumeTest::TearDown();
  }

  Module* module_ = nullptr;
  OpenSymbolicLinkFunction open_ = nullptr;
  QuerySymbolicLinkFunction query_ = nullptr;
};

TEST_F(SymbolicLinkTest, OpensCaseInsensitivelyAndQueriesTheTarget) {
  // The link is registered with mixed case and opened with different case, so the open must match
  // names case-insensitively.
  AddSymbolicLinkForTesting(L"\\Device\\LinkVolume", L"\\Device\\HarddiskVolume7");
  SymbolicLink* link = nullptr;
  ASSERT_EQ(open_(&link, kSymbolicLinkQuery, L"\\device\\LINKVOLUME"), kStatusSuccess);
  wchar_t buffer[64];
  uint32_t bytes = 0;
  // A 4-character buffer cannot hold the 23-character target, so the query returns
  // kStatusBufferTooSmall. bytes counts bytes, not characters, hence the division by
  // sizeof(wchar_t).
  EXPECT_EQ(query_(link, buffer, 4 * sizeof(wchar_t), &bytes), kStatusBufferTooSmall);
  ASSERT_EQ(query_(link, buffer, sizeof(buffer), &bytes), kStatusSuccess);
  EXPECT_EQ(std::wstring(buffer, bytes / sizeof(wchar_t)), L"\\Device\\HarddiskVolume7");
  CloseSymbolicLink(link);

  // Only registered links can be opened. C:'s volume device exists but is not a link.
  EXPECT_EQ(open_(&link, kSymbolicLinkQuery, L"\\Device\\HarddiskVolume1"),
            kStatusObjectNameNotFound)
      << "a volume device is not a link";
}

TEST_F(SymbolicLinkTest, HiddenExportIsMissing) {
  // The export is hidden under "ntdll" in lower case while the module was loaded as "NTDLL", and
  // it still disappears from the loaded module. The hide affects that one symbol only, and
  // clearing it makes the symbol findable again.
  HideSymbolForTesting("ntdll", "NtQuerySymbolicLinkObject", true);
  EXPECT_EQ(FindSymbol(module_, "NtQuerySymbolicLinkObject"), nullptr);
  EXPECT_NE(FindSymbol(module_, "NtOpenSymbolicLinkObject"), nullptr);
  HideSymbolForTesting("ntdll", "NtQuerySymbolicLinkObject", false);
  EXPECT_NE(FindSymbol(module_, "NtQuerySymbolicLinkObject"), nullptr);
}

}  // namespace
}  // namespace platform
