#ifndef ZUDERE_CONFIG_H_
#define ZUDERE_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zudere/locations_file.h"

namespace zudere {

// What the configuration directory changes: the locations of its `locations` file, applied over
// the built-in catalogue, and the credential of its `credential` file, used by the tunnel client
// and the pinger instead of the built-in one. Nothing given means the built-in values.
struct Config {
  std::vector<LocationLine> locations;
  std::vector<uint8_t> credential;  // the 192 bytes of the file; empty without one
};

// `$ZUDERE_CONFIG_DIR`, or /etc/zudere when it is unset or empty.
std::string ConfigDirectory();

// Reads `directory`/locations and `directory`/credential into `config`. A file that does not exist
// changes nothing. A file that exists but cannot be used (unreadable, not a regular file, a faulty
// line, a credential of the wrong size) fails: `error` names the file, the line where there is
// one, and what is wrong ("/etc/zudere/locations:3: duplicate id 7 (first on line 2)").
[[nodiscard]] bool LoadConfig(const std::string& directory, Config& config, std::string& error);

}  // namespace zudere

#endif  // ZUDERE_CONFIG_H_
