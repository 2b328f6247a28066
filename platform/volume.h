// Drives, the device names behind them and the symbolic-link objects that name devices, from which
// the driver interface turns an image path the driver reports in device form
// ("\Device\HarddiskVolume1\usr\bin\curl") into drive-letter form ("C:\usr\bin\curl").
#ifndef PLATFORM_VOLUME_H_
#define PLATFORM_VOLUME_H_

#include <cstdint>
#include <string>

namespace platform {

// Volumes and their device names. By default one fixed drive, "C:" -> "\Device\HarddiskVolume1",
// which stands for the file system root "/".

enum DriveType : uint32_t {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdRom = 5,
  kDriveRamDisk = 6,
};

// Writes the drive roots ("C:\", then each further root) each followed by a null and the list
// by a second null. Returns the characters written without the final null, or, when
// `capacity` is too small, the capacity needed with the final null (nothing written).
uint32_t LogicalDriveStrings(uint32_t capacity, wchar_t* buffer);
// The device targets of `drive` ("C:"), each null-terminated, the list ended by a second null.
// Returns the characters written with both nulls, or 0 with the last error set
// (kErrorFileNotFound for an unknown drive, kErrorInsufficientBuffer when too small).
uint32_t QueryDeviceTarget(const wchar_t* drive, wchar_t* buffer, uint32_t capacity);
// The type of the drive whose root ("C:\") is given; kDriveNoRootDir when unknown.
uint32_t GetDriveType(const wchar_t* root);

// Symbolic-link objects, as the built-in "ntdll" module exports them (names
// "NtOpenSymbolicLinkObject" and "NtQuerySymbolicLinkObject"). Status 0 is success.
struct SymbolicLink;
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034);
inline constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);
inline constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
inline constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022);
inline constexpr uint32_t kSymbolicLinkQuery = 0x0001;
// Opens the link `name`, compared case-insensitively.
using OpenSymbolicLinkFunction = int32_t (*)(SymbolicLink** link, uint32_t access,
                                             const wchar_t* name);
// Writes the link's target (not null-terminated) into `buffer` of `buffer_bytes` bytes and its
// length in bytes to `*returned_bytes` (also when the buffer is too small). The link must have
// been opened with kSymbolicLinkQuery.
using QuerySymbolicLinkFunction = int32_t (*)(SymbolicLink* link, wchar_t* buffer,
                                              uint32_t buffer_bytes, uint32_t* returned_bytes);
void CloseSymbolicLink(SymbolicLink* link);

// Tests add drives, links and types, and restore the default table.
void AddDriveForTesting(wchar_t letter, const std::wstring& target, uint32_t type);
void AddSymbolicLinkForTesting(const std::wstring& name, const std::wstring& target);
void ResetVolumesForTesting();

}  // namespace platform

#endif  // PLATFORM_VOLUME_H_
