#ifndef ZUDERE_LOCATION_H_
#define ZUDERE_LOCATION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "util/address.h"

namespace zudere {

// One tunnel server that traffic can be sent to: an id, a label for people and the server's
// address (the built-in ones are IPv4 on the tunnel port; a locations file may give others).
class Location {
 public:
  // An IPv4 address text on the tunnel port. A malformed text is a programming error and ends
  // the process.
  Location(int32_t id, std::string label, const std::string& address);
  // An address already made, IPv4 or IPv6 with its port.
  Location(int32_t id, std::string label, std::shared_ptr<util::Address> address);
  virtual ~Location() = default;

  int32_t GetId() const { return id_; }
  const std::string& GetLabel() const { return label_; }
  // The server address object itself, shared with every redirect built for this location.
  std::shared_ptr<util::Address> GetAddress() const { return address_; }

 private:
  const int32_t id_;
  const std::string label_;
  std::shared_ptr<util::Address> address_;
};

inline constexpr uint16_t kTunnelPort = 1080;

using LocationCatalogue = std::map<int32_t, std::shared_ptr<Location>>;

// Every built-in location, keyed by id.
LocationCatalogue BuildLocationCatalogue();

}  // namespace zudere

#endif  // ZUDERE_LOCATION_H_
