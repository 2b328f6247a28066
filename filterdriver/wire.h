// What the device side writes into and reads from records: socket address slots with the wire's
// families, record framing, and the device form of an image path.
#ifndef FILTERDRIVER_WIRE_H_
#define FILTERDRIVER_WIRE_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/protocol.h"

namespace filterdriver {

// The volume device that holds the file system root.
inline constexpr char kRootVolumeDevice[] = "\\Device\\HarddiskVolume1";

// Writes `addr` (AF_INET or AF_INET6) into a 28-byte slot with the wire family; false for any
// other family.
bool ToWireAddress(const sockaddr* addr, uint8_t slot[nfapi::kAddressSlotSize]);
// Reads a slot with family 2 or 23 back into a platform address; nothing for any other family.
std::optional<sockaddr_storage> FromWireAddress(const uint8_t slot[nfapi::kAddressSlotSize]);

// A wire structure at `bytes`, copied out: records promise no alignment.
template <typename T>
T ReadAs(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// One record: header and payload in one allocation, ready to copy into the in-buffer.
std::vector<uint8_t> MakeRecord(uint32_t code, uint64_t id, const void* payload, size_t length);
// A UDP datagram record (codes 10 and 11) without ancillary data.
std::vector<uint8_t> MakeDatagramRecord(uint32_t code, uint64_t id, const sockaddr* remote,
                                        const uint8_t* data, size_t length);

// "/usr/bin/curl" -> "\Device\HarddiskVolume1\usr\bin\curl" as UTF-16LE with a terminating
// zero character; nothing for a path that is not absolute or not valid UTF-8.
std::optional<std::vector<uint8_t>> DeviceImagePath(const std::string& path);

}  // namespace filterdriver

#endif  // FILTERDRIVER_WIRE_H_
