// The local-machine registry, in memory: keys and their values, which the driver interface reads
// and writes while it installs the driver and adjusts the network settings.
#ifndef PLATFORM_REGISTRY_H_
#define PLATFORM_REGISTRY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The local-machine registry hive, in memory. Key paths are backslash-separated and compared
// case-insensitively; value names likewise. Functions return kErrorSuccess or an error code
// (kErrorFileNotFound for a missing key or value, kErrorAccessDenied for an operation that the
// key's access mask does not allow, kErrorMoreData when a buffer is too small).

inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

enum class ValueType : uint32_t {
  kNone = 0,
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4
};

struct RegistryKey;

// Opens an existing key with `access`.
uint32_t OpenKey(const std::string& path, uint32_t access, RegistryKey** key);
// Opens `path`, creating it and its missing parents.
uint32_t CreateKey(const std::string& path, uint32_t access, RegistryKey** key);
void CloseKey(RegistryKey* key);

// Reads a value. With `data` null only `*size` (and `*type` when not null) are filled; a
// `*size` smaller than the value gives kErrorMoreData with `*size` set to what is needed.
uint32_t QueryValue(RegistryKey* key, const std::string& name, ValueType* type, void* data,
                    uint32_t* size);
uint32_t SetValue(RegistryKey* key, const std::string& name, ValueType type, const void* data,
                  uint32_t size);
uint32_t SetDwordValue(RegistryKey* key, const std::string& name, uint32_t value);

// Tests seed and inspect the hive.
void ResetRegistryForTesting();
void DeleteKeyForTesting(const std::string& path);
bool KeyExistsForTesting(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_REGISTRY_H_
