/*
 * Keeps drive letters and named symbolic links in memory behind one mutex and answers the drive
 * and link queries from them. Drive letters are matched in upper case and link names in lower
 * case, so lookups ignore case. Opening a link copies its current target into a SymbolicLink that
 * later changes do not affect. QuerySymbolicLinkObject then needs kSymbolicLinkQuery in the access
 * given at open, and CloseSymbolicLink frees the object. Tests add drives and links, or reset to
 * the single fixed drive C.
 */
#include "platform/volume.h"

#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/symbolic_link_exports.h"
#include "platform/sync.h"

namespace platform {

namespace {

struct Drive {
  std::wstring target;
  uint32_t type;
};

// Guarded by `mutex`.
struct Volumes {
  std::mutex mutex;
  std::map<wchar_t, Drive> drives;             // keyed by the upper-case letter, in drive order
  std::map<std::wstring, std::wstring> links;  // keyed by the lower-cased name

  void Reset() {
    // After a reset, C is the only drive (a fixed volume) and there are no links.
    drives = {{L'C', Drive{L"\\Device\\HarddiskVolume1", kDriveFixed}}};
    links.clear();
  }
};

Volumes& TheVolumes() {
  // Built and reset on first use; the object is never deleted.
  static auto* volumes = [] {
    auto* created = new Volumes;
    created->Reset();
    return created;
  }();
  return *volumes;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

wchar_t Upper(wchar_t c) {
  return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

// The letter of "X:" (or of the root "X:\" when `root` is set), or 0 when `text` is not one.
wchar_t DriveLetter(const wchar_t* text, bool root) {
  if (text == nullptr || text[0] == 0 || text[1] != L':') return 0;
  // Example: "c:" with root unset and "c:\" with root set both give 'C'; "c:\x" gives 0 either
  // way.
  if (root ? (text[2] != L'\\' || text[3] != 0) : text[2] != 0) return 0;
  return Upper(text[0]);
}

}  // namespace

// An opened link holds its target as it was when opened.
struct SymbolicLink {
  std::wstring target;
  uint32_t access;
};

uint32_t LogicalDriveStrings(uint32_t capacity, wchar_t* buffer) {
  Volumes& volumes = TheVolumes();
  std::lock_guard lock(volumes.mutex);
  std::wstring list;
  for (const auto& [letter, drive] : volumes.drives) {
    list += letter;
    list += L":\\";
    list += L'\0';
  }
  // Needed: the list and its final null.
  const auto needed = static_cast<uint32_t>(list.size() + 1);
  // With drives C and D the list is "C:\", null, "D:\", null: 8 characters, so needed is 9. A
  // missing or short buffer gets 9 back and nothing is written; success returns 8, not counting
  // the final null.
  if (buffer == nullptr || capacity < needed) return needed;
  std::memcpy(buffer, list.c_str(), needed * sizeof(wchar_t));
  return needed - 1;
}

uint32_t QueryDeviceTarget(const wchar_t* drive, wchar_t* buffer, uint32_t capacity) {
  const wchar_t letter = DriveLetter(drive, false);
  Volumes& volumes = TheVolumes();
  std::lock_guard lock(volumes.mutex);
  auto it = volumes.drives.find(letter);
  if (letter == 0 || it == volumes.drives.end()) {
    SetLastError(kErrorFileNotFound);
    return 0;
  }
  // The target, its null and the list's null.
  const std::wstring& target = it->second.target;
  // Example: the default target "\Device\HarddiskVolume1" has 23 characters, so 25 are written and
  // returned as a double-null-terminated list with one entry.
  const auto written = static_cast<uint32_t>(target.size() + 2);
  if (buffer == nullptr || capacity < written) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  std::memcpy(buffer, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  buffer[target.size() + 1] = 0;
  return written;
}

uint32_t GetDriveType(const wchar_t* root) {
  const wchar_t letter = DriveLetter(root, true);
  Volumes& volumes = TheVolumes();
  std::lock_guard lock(volumes.mutex);
  auto it = volumes.drives.find(letter);
  // An unknown letter reports kDriveNoRootDir rather than setting an error.
  return it == volumes.drives.end() ? kDriveNoRootDir : it->second.type;
}

namespace internal {

int32_t OpenSymbolicLinkObject(SymbolicLink** link, uint32_t access, const wchar_t* name) {
  if (link == nullptr || name == nullptr) return kStatusInvalidParameter;
  Volumes& volumes = TheVolumes();
  std::lock_guard lock(volumes.mutex);
  // Lower-casing the name matches the lower-cased keys that AddSymbolicLinkForTesting stores.
  auto it = volumes.links.find(Lower(name));
  if (it == volumes.links.end()) return kStatusObjectNameNotFound;
  *link = new SymbolicLink{it->second, access};
  return kStatusSuccess;
}

int32_t QuerySymbolicLinkObject(SymbolicLink* link, wchar_t* buffer, uint32_t buffer_bytes,
                                uint32_t* returned_bytes) {
  if (link == nullptr) return kStatusInvalidParameter;
  if ((link->access & kSymbolicLinkQuery) == 0) return kStatusAccessDenied;
  const auto bytes = static_cast<uint32_t>(link->target.size() * sizeof(wchar_t));
  // The length in bytes has no terminator and is reported even when the buffer is too small, so a
  // caller can size a retry; the copy is not null-terminated.
  if (returned_bytes != nullptr) *returned_bytes = bytes;
  if (buffer == nullptr || buffer_bytes < bytes) return kStatusBufferTooSmall;
  std::memcpy(buffer, link->target.data(), bytes);
  return kStatusSuccess;
}

}  // namespace internal

void CloseSymbolicLink(SymbolicLink* link) {
  delete link;
}

void AddDriveForTesting(wchar_t letter, const std::wstring& target, uint32_t type) {
  Volumes& volumes = TheVolumes();
  std::lock_guard lock(volumes.mutex);
  // An existing letter has its target and type replaced.
  volumes.drives[Upper(letter)] = Drive{target, type};
}

void AddSymbolicLinkForTesting(const std::wstring& name, const std::wstring& target) {
  Volumes& volumes = TheVolumes();
  std::lock_guard lock(volumes.mutex);
  volumes.links[Lower(name)] = target;
}

void ResetVolumesForTesting() {
  Volumes& volumes = TheVolumes();
  std::lock_guard lock(volumes.mutex);
  volumes.Reset();
}

}  // namespace platform
