/*
 * Builds and reads socket addresses kept in a zeroed sockaddr_storage. Create fills in the family
 * and the network-order port and parses the numeric text straight into the address field.
 * FromSockaddr copies an existing structure of either family. The readers take any family other
 * than AF_INET as IPv6, which holds for every object these two factories build.
 */
#include "util/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>

#include "util/logging.h"

namespace util {
namespace {

sockaddr_in* AsIPv4(sockaddr_storage& storage) {
  return reinterpret_cast<sockaddr_in*>(&storage);
}
sockaddr_in6* AsIPv6(sockaddr_storage& storage) {
  return reinterpret_cast<sockaddr_in6*>(&storage);
}

}  // namespace

std::unique_ptr<Address> Address::Create(uint16_t family, const std::string& text, uint16_t port,
                                         AddressError& error, std::string& message) {
  std::unique_ptr<Address> address(new Address());
  LOG(INFO) << "Creating Address " << text << ":" << port;

  void* bytes = nullptr;
  if (family == AF_INET6) {
    AsIPv6(address->storage_)->sin6_family = AF_INET6;
    // Example: port 443 is stored as htons(443), the network-order bytes 0x01 0xBB.
    AsIPv6(address->storage_)->sin6_port = htons(port);
    bytes = &AsIPv6(address->storage_)->sin6_addr;
  } else if (family == AF_INET) {
    AsIPv4(address->storage_)->sin_family = AF_INET;
    AsIPv4(address->storage_)->sin_port = htons(port);
    bytes = &AsIPv4(address->storage_)->sin_addr;
  } else {
    FormatString(message, "Invalid address family '%d'", family);
    error = INVALID_FAMILY;
    return nullptr;
  }

  // inet_pton returns 1 only for valid text of the family; on failure the half-filled object is
  // released by its unique_ptr.
  if (inet_pton(family, text.c_str(), bytes) != 1) {
    FormatString(message, "Invalid IP format '%s':'%d'", text.c_str(), port);
    error = INVALID_FORMAT;
    return nullptr;
  }
  error = NONE;
  return address;
}

std::unique_ptr<Address> Address::FromSockaddr(const sockaddr* address) {
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return nullptr;
  std::unique_ptr<Address> copy(new Address());
  const size_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Bytes past `size` stay zero from the storage's initialiser.
  std::memcpy(&copy->storage_, address, size);
  return copy;
}

size_t Address::Size() const {
  return Family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::span<const uint8_t> Address::Bytes() const {
  const auto* raw = reinterpret_cast<const uint8_t*>(&storage_);
  if (Family() == AF_INET) return {raw + offsetof(sockaddr_in, sin_addr), 4};
  return {raw + offsetof(sockaddr_in6, sin6_addr), 16};
}

uint16_t Address::Port() const {
  // The port sits at the same offset in both layouts.
  return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port;
}

std::string Address::ToString() const {
  char text[128];
  const int family = Family() == AF_INET ? AF_INET : AF_INET6;
  // 128 bytes is more than the longest IPv6 text that inet_ntop writes.
  if (inet_ntop(family, Bytes().data(), text, sizeof(text)) == nullptr) return {};
  return text;
}

}  // namespace util
