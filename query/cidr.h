#ifndef QUERY_CIDR_H_
#define QUERY_CIDR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

enum CidrError : int { NONE = 0, INVALID_FORMAT = 1, INVALID_RANGE = 2 };

// One address range: a network and a prefix mask over 4 (IPv4) or 16 (IPv6) address bytes.
// Host bits of the given address are cleared in the network. Immutable once built.
class Cidr {
 public:
  // Parses "address" or "address/prefix"; a text with a '.' is IPv4, any other IPv6. Without a
  // prefix the range holds the one address.
  [[nodiscard]] static std::unique_ptr<Cidr> Parse(const std::string& text, CidrError& error,
                                                   std::string& message);
  // Builds the range of `family` (AF_INET or AF_INET6; any other is refused as INVALID_FORMAT).
  // `error` always receives the outcome; `message` is replaced only on failure, when the result
  // is empty.
  [[nodiscard]] static std::unique_ptr<Cidr> Create(uint16_t family, const std::string& text,
                                                    uint32_t prefix, CidrError& error,
                                                    std::string& message);

  // True when the raw address bytes lie in the range. Only addresses of the range's own length
  // can match: an IPv6 range never matches an IPv4 address and the reverse.
  bool Contains(std::span<const uint8_t> bytes) const;

  size_t Length() const { return length_; }
  std::span<const uint8_t> Mask() const { return {mask_.data(), length_}; }
  std::span<const uint8_t> Network() const { return {network_.data(), length_}; }

 private:
  explicit Cidr(size_t length) : length_(length) {}

  const size_t length_;
  std::array<uint8_t, 16> address_{};
  std::array<uint8_t, 16> mask_{};
  std::array<uint8_t, 16> network_{};
};

#endif  // QUERY_CIDR_H_
