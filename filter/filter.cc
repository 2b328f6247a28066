/*
 * Fills the domain and process filters' lists, normalising each entry as it is stored so that
 * matching can compare it directly: names lower-cased, ports turned to network byte order.
 */
#include "filter/filter.h"

#include <arpa/inet.h>

#include <cctype>

namespace filter {

std::string ToLower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

void Dns::AddDomain(std::string_view domain) {
  domains_.push_back(std::make_unique<std::string>(ToLower(domain)));
}

CidrError Process::AddCidr(const std::string& text, std::string& message) {
  CidrError error = NONE;
  std::unique_ptr<Cidr> cidr = Cidr::Parse(text, error, message);
  if (cidr) AddCidr(std::move(cidr));
  return error;
}

void Process::AddCidr(std::unique_ptr<Cidr> cidr) { cidrs_.push_back(std::move(cidr)); }

void Process::AddPort(uint16_t port) { ports_.push_back(std::make_unique<uint16_t>(htons(port))); }

void Process::AddName(std::string_view name) {
  names_.push_back(std::make_unique<std::string>(ToLower(name)));
}

}  // namespace filter
