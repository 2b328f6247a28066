/*
 * Keeps the local-machine registry as one in-memory hive behind a single mutex, mapping normalised
 * paths (lower case, no stray backslashes) to keys and their values. Each public call normalises
 * its path, takes the lock, then finds or creates the key. A RegistryKey holds only the normalised
 * path and access mask, so it does not pin its key: each value call looks the path up again and
 * gives kErrorFileNotFound once the key is gone. The hive starts with, and resets to, a few
 * default keys and their parents.
 */
#include "platform/registry.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/sync.h"

namespace platform {

namespace {

struct Value {
  // Later writes in other casing replace type and data but keep this first spelling.
  std::string name;  // as first written
  ValueType type;
  std::vector<uint8_t> data;
};

struct Key {
  std::map<std::string, Value> values;  // keyed by the lower-cased name
};

// Keys of a freshly installed system that the program writes into.
constexpr const char* kDefaultKeys[] = {
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters",
    "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList",
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Lower case, without leading, trailing or doubled separators.
std::string Normalise(const std::string& path) {
  std::string result;
  for (char c : Lower(path)) {
    // A backslash at the start or right after another is dropped, so `\SYSTEM\\Foo\` becomes
    // `system\foo`.
    if (c == '\\' && (result.empty() || result.back() == '\\')) continue;
    result.push_back(c);
  }
  if (!result.empty() && result.back() == '\\') result.pop_back();
  return result;
}

class Hive {
 public:
  Hive() { Reset(); }

  void Reset() {
    keys_.clear();
    for (const char* path : kDefaultKeys) Create(Normalise(path));
  }
  // Creates `path` and its missing parents.
  Key& Create(const std::string& path) {
    // Adds every prefix that ends before a backslash, so `a\b\c` adds `a` and `a\b`; try_emplace
    // and operator[] leave existing keys and their values untouched.
    for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
      keys_.try_emplace(path.substr(0, at));
    }
    return keys_[path];
  }
  Key* Find(const std::string& path) {
    auto it = keys_.find(path);
    return it == keys_.end() ? nullptr : &it->second;
  }
  // Removes `path` with everything below it.
  void Delete(const std::string& path) {
    // Matching on the path plus a backslash removes `a\b\c` with `a\b` but keeps `a\bc`.
    const std::string below = path + "\\";
    for (auto it = keys_.begin(); it != keys_.end();) {
      it = (it->first == path || it->first.starts_with(below)) ? keys_.erase(it) : std::next(it);
    }
  }

 private:
  std::map<std::string, Key> keys_;  // keyed by the normalised path
};

std::mutex hive_mutex;
Hive& TheHive() {
  // Allocated once and never destroyed.
  static auto* hive = new Hive;
  return *hive;
}

}  // namespace

struct RegistryKey {
  std::string path;  // normalised
  uint32_t access;
};

uint32_t OpenKey(const std::string& path, uint32_t access, RegistryKey** key) {
  const std::string normalised = Normalise(path);
  std::lock_guard lock(hive_mutex);
  // An empty path normalises to an empty string, which no key has, so it fails here; access is not
  // checked until a value call.
  if (TheHive().Find(normalised) == nullptr) return kErrorFileNotFound;
  *key = new RegistryKey{normalised, access};
  return kErrorSuccess;
}

uint32_t CreateKey(const std::string& path, uint32_t access, RegistryKey** key) {
  const std::string normalised = Normalise(path);
  // Without this check Create would insert a key with an empty path.
  if (normalised.empty()) return kErrorInvalidParameter;
  std::lock_guard lock(hive_mutex);
  TheHive().Create(normalised);
  *key = new RegistryKey{normalised, access};
  return kErrorSuccess;
}

void CloseKey(RegistryKey* key) {
  delete key;
}

uint32_t QueryValue(RegistryKey* key, const std::string& name, ValueType* type, void* data,
                    uint32_t* size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if ((key->access & kKeyQueryValue) == 0) return kErrorAccessDenied;
  // A size query (`data` null) may pass a null `size`; a real read needs both.
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  std::lock_guard lock(hive_mutex);
  Key* found = TheHive().Find(key->path);
  if (found == nullptr) return kErrorFileNotFound;  // deleted while open
  auto it = found->values.find(Lower(name));
  if (it == found->values.end()) return kErrorFileNotFound;
  const Value& value = it->second;
  if (type != nullptr) *type = value.type;
  const auto needed = static_cast<uint32_t>(value.data.size());
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return kErrorSuccess;
  }
  // A 4-byte value read into `*size` 2 gives `*size` 4 and kErrorMoreData with nothing copied.
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  if (needed != 0) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

uint32_t SetValue(RegistryKey* key, const std::string& name, ValueType type, const void* data,
                  uint32_t size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if ((key->access & kKeySetValue) == 0) return kErrorAccessDenied;
  if (data == nullptr && size != 0) return kErrorInvalidParameter;
  std::lock_guard lock(hive_mutex);
  Key* found = TheHive().Find(key->path);
  if (found == nullptr) return kErrorFileNotFound;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Creates the value when the lower-cased name is new.
  Value& value = found->values[Lower(name)];
  if (value.name.empty()) value.name = name;
  value.type = type;
  value.data.assign(bytes, bytes + size);
  return kErrorSuccess;
}

uint32_t SetDwordValue(RegistryKey* key, const std::string& name, uint32_t value) {
  // Stores the four bytes in host byte order.
  return SetValue(key, name, ValueType::kDword, &value, sizeof(value));
}

void ResetRegistryForTesting() {
  std::lock_guard lock(hive_mutex);
  TheHive().Reset();
}

void DeleteKeyForTesting(const std::string& path) {
  std::lock_guard lock(hive_mutex);
  TheHive().Delete(Normalise(path));
}

bool KeyExistsForTesting(const std::string& path) {
  std::lock_guard lock(hive_mutex);
  return TheHive().Find(Normalise(path)) != nullptr;
}

}  // namespace platform
