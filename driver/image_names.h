// The device-name table: which drive letter stands for which volume device, so that image paths
// that the driver reports in device form ("\Device\HarddiskVolume1\usr\bin\curl") can be shown
// in drive-letter form ("C:\usr\bin\curl").
#ifndef DRIVER_IMAGE_NAMES_H_
#define DRIVER_IMAGE_NAMES_H_

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/volume.h"

namespace nfapi {

// The symbolic-link functions of "ntdll", looked up by name. Both are null when either is
// missing; links are then not resolved.
struct LinkFunctions {
  platform::OpenSymbolicLinkFunction open = nullptr;
  platform::QuerySymbolicLinkFunction query = nullptr;
};
LinkFunctions LoadLinkFunctions();

class DeviceNameTable {
 public:
  explicit DeviceNameTable(LinkFunctions links);
  DeviceNameTable(const DeviceNameTable&) = delete;
  DeviceNameTable& operator=(const DeviceNameTable&) = delete;

  // The drive-letter form of `device_path`. When no entry matches, the table is rebuilt once
  // from the volumes and the look-up repeated; a path on a volume that is still unknown comes
  // back unchanged.
  std::wstring Translate(const std::wstring& device_path);

  int rebuilds() const { return rebuilds_.load(); }

 private:
  struct Entry {
    std::wstring device;  // a drive's device target, or the target of that name as a link
    std::wstring drive;   // "C:"
  };

  std::optional<std::wstring> LookUpLocked(const std::wstring& device_path) const;
  std::vector<Entry> Build() const;
  std::optional<std::wstring> ResolveLink(const std::wstring& name) const;

  const LinkFunctions links_;
  mutable platform::CriticalSection lock_{4000};
  std::vector<Entry> entries_;  // guarded by lock_
  std::atomic<int> rebuilds_{0};
};

// The process-wide table, whose link functions are looked up when it is first used.
std::wstring TranslateDevicePath(const std::wstring& device_path);

}  // namespace nfapi

#endif  // DRIVER_IMAGE_NAMES_H_
