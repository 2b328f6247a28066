#ifndef UTIL_ADDRESS_H_
#define UTIL_ADDRESS_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace util {

// One socket address (IPv4 or IPv6 with a port) in the platform's 128-byte storage, laid out as
// the platform's socket address structures so its bytes can go to the driver and the tunnel
// client unchanged. Immutable once built; shared between threads without locking.
class Address {
 public:
  enum AddressError : int { NONE = 0, INVALID_FORMAT = 1, INVALID_FAMILY = 2 };

  // Builds an address of `family` (AF_INET or AF_INET6) from its numeric text and a host-order
  // port. `error` always receives the outcome; `message` is replaced only on failure, when the
  // result is empty.
  [[nodiscard]] static std::unique_ptr<Address> Create(uint16_t family, const std::string& text,
                                                       uint16_t port, AddressError& error,
                                                       std::string& message);
  // A copy of the Size() bytes of a platform socket address, as records and the tunnel client
  // hand them over; empty when the family is neither AF_INET nor AF_INET6.
  [[nodiscard]] static std::unique_ptr<Address> FromSockaddr(const sockaddr* address);

  uint16_t Family() const { return storage_.ss_family; }
  // Bytes that carry the value: 16 for IPv4, 28 for IPv6.
  size_t Size() const;
  // The raw address bytes in network order: 4 for IPv4, 16 for IPv6.
  std::span<const uint8_t> Bytes() const;
  // The port exactly as stored, in network byte order.
  uint16_t Port() const;
  // Numeric text of the address without the port; empty if it cannot be converted.
  std::string ToString() const;

  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }

 private:
  Address() = default;

  sockaddr_storage storage_{};
};

}  // namespace util

#endif  // UTIL_ADDRESS_H_
