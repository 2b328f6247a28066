/*
 * Turns address text and a prefix into a Cidr holding the address, a mask of the prefix's leading
 * one bits and the network with host bits cleared. Contains then compares masked bytes against
 * that network. Parse only splits the text and picks the family, and Create does the checking.
 */
#include "query/cidr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "util/logging.h"
#include "util/number.h"

std::unique_ptr<Cidr> Cidr::Parse(const std::string& text, CidrError& error,
                                  std::string& message) {
  // The family depends only on whether a '.' appears anywhere in the text.
  const uint16_t family = text.find('.') != std::string::npos ? AF_INET : AF_INET6;
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  // With no '/', the prefix is the family's full width, so the range holds just that address.
  const std::string prefix = slash == std::string::npos ? (family == AF_INET ? "32" : "128")
                                                        : text.substr(slash + 1);
  // A negative value becomes a huge unsigned prefix that the range check refuses.
  const auto length = static_cast<uint32_t>(util::ParseLong32(prefix.c_str()));
  return Create(family, address, length, error, message);
}

std::unique_ptr<Cidr> Cidr::Create(uint16_t family, const std::string& text, uint32_t prefix,
                                   CidrError& error, std::string& message) {
  // Any family other than AF_INET gets 16 bytes; the conversion below refuses the unknown
  // families.
  std::unique_ptr<Cidr> cidr(new Cidr(family == AF_INET ? 4 : 16));
  LOG(INFO) << "Creating Cidr " << text << ":" << prefix;

  if (family == AF_INET && prefix > 32) {
    util::FormatString(message, "Invalid IPv4 range '%d'", static_cast<int>(prefix));
    error = INVALID_RANGE;
    return nullptr;
  }
  if (family == AF_INET6 && prefix > 128) {
    util::FormatString(message, "Invalid IPv6 range '%d'", static_cast<int>(prefix));
    error = INVALID_RANGE;
    return nullptr;
  }
  // Any other family fails here too: the conversion knows no text of it.
  if (inet_pton(family, text.c_str(), cidr->address_.data()) != 1) {
    util::FormatString(message, "Invalid IP format '%s'", text.c_str());
    error = INVALID_FORMAT;
    return nullptr;
  }

  size_t i = 0;
  // The range checks above cap the prefix at length_ * 8, so the loop writes at most length_ mask
  // bytes. For prefix 20: 0xFF, 0xFF, then 4 bits left give 0xFF << 4 cut to 0xF0.
  for (int64_t bits = prefix; bits > 0; bits -= 8, ++i) {
    cidr->mask_[i] = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
  }
  for (i = 0; i < cidr->length_; ++i) cidr->network_[i] = cidr->address_[i] & cidr->mask_[i];
  error = NONE;
  return cidr;
}

bool Cidr::Contains(std::span<const uint8_t> bytes) const {
  // A different byte count means another family, which never matches.
  if (bytes.size() != length_) return false;
  for (size_t i = 0; i < length_; ++i) {
    if ((bytes[i] & mask_[i]) != network_[i]) return false;
  }
  return true;
}
