#include "driver/image_names.h"

#include <algorithm>
#include <cwchar>

#include "platform/library.h"

namespace nfapi {

namespace {

constexpr uint32_t kMaxPath = 260;  // characters of the drive list, of a target, of a link

}  // namespace

LinkFunctions LoadLinkFunctions() {
  platform::Module* ntdll = platform::LoadLibrary("ntdll");
  if (ntdll == nullptr) return {};
  LinkFunctions links{
      reinterpret_cast<platform::OpenSymbolicLinkFunction>(
          platform::FindSymbol(ntdll, "NtOpenSymbolicLinkObject")),
      reinterpret_cast<platform::QuerySymbolicLinkFunction>(
          platform::FindSymbol(ntdll, "NtQuerySymbolicLinkObject")),
  };
  // The module stays loaded for as long as the functions may be called: the process's life.
  if (links.open == nullptr || links.query == nullptr) return {};
  return links;
}

DeviceNameTable::DeviceNameTable(LinkFunctions links) : links_(links) {}

std::wstring DeviceNameTable::Translate(const std::wstring& device_path) {
  {
    platform::CriticalSectionLock lock(lock_);
    if (auto found = LookUpLocked(device_path)) return *found;
  }
  std::vector<Entry> entries = Build();
  rebuilds_.fetch_add(1);
  platform::CriticalSectionLock lock(lock_);
  entries_ = std::move(entries);
  return LookUpLocked(device_path).value_or(device_path);
}

std::optional<std::wstring> DeviceNameTable::LookUpLocked(const std::wstring& device_path) const {
  for (const Entry& entry : entries_) {
    const size_t length = entry.device.size();
    if (device_path.compare(0, length, entry.device) != 0) continue;
    // "\Device\HarddiskVolume1" must not claim "\Device\HarddiskVolume10\...".
    if (device_path.size() > length && device_path[length] != L'\\') continue;
    return entry.drive + device_path.substr(length);
  }
  return std::nullopt;
}

std::vector<DeviceNameTable::Entry> DeviceNameTable::Build() const {
  std::vector<Entry> entries;
  wchar_t roots[kMaxPath] = {};
  // A list too long for the buffer is not written at all: the table stays empty.
  if (platform::LogicalDriveStrings(kMaxPath, roots) >= kMaxPath) return entries;
  for (const wchar_t* root = roots; root < roots + kMaxPath && *root != 0;
       root += std::wcslen(root) + 1) {
    const std::wstring drive{root[0], L':'};
    wchar_t target[kMaxPath] = {};
    if (platform::QueryDeviceTarget(drive.c_str(), target, kMaxPath) == 0 || target[0] == 0) {
      continue;
    }
    entries.push_back({target, drive});
    // Network and optical drives are left alone: resolving their names can block on the
    // network or the medium.
    const uint32_t type = platform::GetDriveType((drive + L"\\").c_str());
    if (type == platform::kDriveRemote || type == platform::kDriveCdRom) continue;
    if (auto resolved = ResolveLink(target)) entries.push_back({*resolved, drive});
  }
  return entries;
}

std::optional<std::wstring> DeviceNameTable::ResolveLink(const std::wstring& name) const {
  if (links_.open == nullptr || links_.query == nullptr) return std::nullopt;
  platform::SymbolicLink* link = nullptr;
  if (links_.open(&link, platform::kSymbolicLinkQuery, name.c_str()) != platform::kStatusSuccess) {
    return std::nullopt;
  }
  wchar_t target[kMaxPath];
  uint32_t bytes = 0;
  const int32_t status = links_.query(link, target, sizeof(target), &bytes);
  platform::CloseSymbolicLink(link);
  if (status != platform::kStatusSuccess || bytes == 0) return std::nullopt;
  return std::wstring(target, std::min<size_t>(bytes / sizeof(wchar_t), kMaxPath));
}

std::wstring TranslateDevicePath(const std::wstring& device_path) {
  static DeviceNameTable* table = new DeviceNameTable(LoadLinkFunctions());
  return table->Translate(device_path);
}

}  // namespace nfapi
