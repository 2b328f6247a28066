#include "zudere/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "doze/credential_file.h"
#include "doze/errors.h"

namespace zudere {
namespace {

constexpr char kDefaultDirectory[] = "/etc/zudere";
// A list of servers is a few kilobytes; anything far larger is not one, and is not read whole.
constexpr size_t kLocationsFileMax = 1 << 20;

enum class Presence { kAbsent, kPresent, kFaulty };

// Whether `path` is a file to read. A missing file is no fault; one that cannot be looked at, or
// is a device or pipe that could hand out endless bytes or block the start, is.
Presence Look(const std::string& path, std::string& error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return Presence::kAbsent;
    error = path + ": " + std::strerror(errno);
    return Presence::kFaulty;
  }
  if (!S_ISREG(status.st_mode)) {
    error = path + ": " + (S_ISDIR(status.st_mode) ? "is a directory" : "is not a regular file");
    return Presence::kFaulty;
  }
  return Presence::kPresent;
}

bool ReadText(const std::string& path, std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // One byte past the limit tells a file that is too long from one that fills it.
  text.resize(kLocationsFileMax + 1);
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > kLocationsFileMax) {
    error = path + ": larger than " + std::to_string(kLocationsFileMax) + " bytes";
    return false;
  }
  text.resize(got);
  return true;
}

bool LoadLocations(const std::string& path, Config& config, std::string& error) {
  switch (Look(path, error)) {
    case Presence::kAbsent:
      return true;
    case Presence::kFaulty:
      return false;
    case Presence::kPresent:
      break;
  }
  std::string text;
  if (!ReadText(path, text, error)) return false;
  LocationsFileError fault;
  if (!ParseLocationsFile(text, config.locations, fault)) {
    error = path + ":" + std::to_string(fault.line) + ": " + fault.what;
    return false;
  }
  return true;
}

bool LoadCredential(const std::string& path, Config& config, std::string& error) {
  switch (Look(path, error)) {
    case Presence::kAbsent:
      return true;
    case Presence::kFaulty:
      return false;
    case Presence::kPresent:
      break;
  }
  config.credential.resize(DOZE_CREDENTIAL_SIZE);
  const int r = doze_credential_file_read(path.c_str(), config.credential.data());
  if (r != 0) {
    config.credential.clear();
    // libuv's codes are negated errno values here: the system's text words them as for the
    // locations file.
    const bool size_fault = r == DOZE_ENOBUFS || r == DOZE_E2BIG;
    error = path + ": " + (size_fault ? doze_credential_file_strerror(r) : std::strerror(-r));
    return false;
  }
  return true;
}

}  // namespace

std::string ConfigDirectory() {
  const char* directory = std::getenv("ZUDERE_CONFIG_DIR");
  return directory != nullptr && *directory != '\0' ? directory : kDefaultDirectory;
}

bool LoadConfig(const std::string& directory, Config& config, std::string& error) {
  return LoadLocations(directory + "/locations", config, error) &&
         LoadCredential(directory + "/credential", config, error);
}

}  // namespace zudere
