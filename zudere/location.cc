/*
 * Builds a location either from IPv4 text, which is checked and put on the tunnel port, or from an
 * address object taken as it is.
 */
#include "zudere/location.h"

#include <sys/socket.h>

#include "util/logging.h"

namespace zudere {

Location::Location(int32_t id, std::string label, const std::string& address)
    : id_(id), label_(std::move(label)) {
  util::Address::AddressError error = util::Address::NONE;
  std::string message;
  // The parser's message is dropped; only the error code is checked.
  address_ = util::Address::Create(AF_INET, address, kTunnelPort, error, message);
  CHECK_EQ(error, util::Address::AddressError::NONE);
}

Location::Location(int32_t id, std::string label, std::shared_ptr<util::Address> address)
    : id_(id), label_(std::move(label)), address_(std::move(address)) {}

}  // namespace zudere
