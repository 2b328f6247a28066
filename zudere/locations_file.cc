/*
 * Parses the text of a locations file into checked lines and lays those lines over a location
 * catalogue. ParseLocationsFile walks the text line by line and strips carriage returns, comments
 * and outer blanks. ParseLine then takes an id, an address with an optional port, and the rest of
 * the line as the label. Repeated ids are caught across the whole file, and parsing stops at the
 * first fault.
 */
#include "zudere/locations_file.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

namespace zudere {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank: " a b\t" gives first 1 and last 3, so
  // the result is "a b".
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Splits off the first field of `rest`; `rest` keeps what follows, trimmed.
std::string_view NextField(std::string_view& rest) {
  // With no blank, find_first_of gives npos, so the clamp makes the whole of rest the field and
  // leaves rest empty.
  const size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest = Trim(rest.substr(end));
  return field;
}

// Plain decimal digits only (no sign, no blanks), at most `max`; false for anything else.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value) {
  // At most ten digits keeps the value below 10^10, which cannot overflow uint64_t. Leading zeros
  // count toward that limit.
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

bool ParseId(std::string_view text, int32_t& id, std::string& what) {
  uint64_t value = 0;
  // ParseDecimal accepts zero, so it is refused here.
  if (!ParseDecimal(text, std::numeric_limits<int32_t>::max(), value) || value == 0) {
    what = "id '" + std::string(text) + "' is not a number from 1 to 2147483647";
    return false;
  }
  id = static_cast<int32_t>(value);
  return true;
}

bool ParsePort(std::string_view text, uint16_t& port, std::string& what) {
  uint64_t value = 0;
  if (!ParseDecimal(text, 65535, value) || value == 0) {
    what = "port '" + std::string(text) + "' is not a number from 1 to 65535";
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// The unspecified and multicast addresses (IPv4's broadcast among them) name no one server.
bool IsUnicast(const util::Address& address) {
  const std::span<const uint8_t> bytes = address.Bytes();
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return false;
  if (address.Family() == AF_INET) return bytes[0] < 224;
  return bytes[0] != 0xff;
}

// `address[:port]`: numeric IPv4, or IPv6 in brackets so that its colons are not taken for the
// port's.
bool ParseAddress(std::string_view text, std::shared_ptr<util::Address>& address,
                  std::string& what) {
  uint16_t family = AF_INET;
  std::string_view host = text;
  std::string_view port_text;
  bool has_port = false;
  // The caller passes a non-empty field, so front() has a character to read.
  if (text.front() == '[') {
    family = AF_INET6;
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      what = "'" + std::string(text) + "' lacks the closing bracket of its IPv6 address";
      return false;
    }
    // "[::1]:8080" gives close 4, host "::1" and port text "8080"; "[::1]" alone keeps the default
    // port.
    host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        what = "'" + std::string(text) + "' has text after its address other than ':port'";
        return false;
      }
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) {
      what =
          "IPv6 address '" + std::string(text) + "' must be in brackets, as in [2001:db8::1]:1080";
      return false;
    }
    host = text.substr(0, colon);
    has_port = true;
    port_text = text.substr(colon + 1);
  }

  uint16_t port = kTunnelPort;
  if (has_port && !ParsePort(port_text, port, what)) return false;
  util::Address::AddressError error = util::Address::NONE;
  std::string message;
  address = util::Address::Create(family, std::string(host), port, error, message);
  // Success is judged by the pointer; `message` is not used.
  if (!address) {
    what = "'" + std::string(host) + "' is not an " + (family == AF_INET ? "IPv4" : "IPv6") +
           " address";
    return false;
  }
  if (!IsUnicast(*address)) {
    what = "'" + std::string(host) + "' is not the address of one server";
    return false;
  }
  return true;
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The tab is allowed because it separates fields.
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

// One line without its comment, trimmed and not empty.
bool ParseLine(std::string_view text, LocationLine& line, std::string& what) {
  std::string_view rest = text;
  if (!ParseId(NextField(rest), line.id, what)) return false;
  if (rest.empty()) {
    what = "location " + std::to_string(line.id) + " has no address";
    return false;
  }
  if (!ParseAddress(NextField(rest), line.address, what)) return false;
  // Rest is already trimmed, so the label keeps only its inner blanks.
  if (HasControlCharacter(rest)) {
    what = "the label of location " + std::to_string(line.id) + " holds a control character";
    return false;
  }
  line.label = std::string(rest);
  return true;
}

std::string AddressText(const util::Address& address) {
  const std::string host = address.ToString();
  // Port() is in network order, so it is converted before it is printed.
  const std::string port = std::to_string(ntohs(address.Port()));
  return address.Family() == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

bool ParseLocationsFile(std::string_view text, std::vector<LocationLine>& lines,
                        LocationsFileError& error) {
  std::map<int32_t, int> first_line_of;
  int number = 0;
  while (!text.empty()) {
    ++number;
    // A last line without '\n' runs to the end, and the clamped remove_prefix then empties the
    // text. Blank and comment lines still advance the count, so reported numbers match the file.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view content = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Files written on other systems end their lines with a carriage return too.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    content = Trim(content.substr(0, content.find('#')));
    if (content.empty()) continue;

    LocationLine line;
    line.line = number;
    if (!ParseLine(content, line, error.what)) {
      error.line = number;
      return false;
    }
    const auto [first, inserted] = first_line_of.emplace(line.id, number);
    if (!inserted) {
      error.line = number;
      error.what = "duplicate id " + std::to_string(line.id) + " (first on line " +
                   std::to_string(first->second) + ")";
      return false;
    }
    // On a later fault, the lines pushed so far stay in `lines`.
    lines.push_back(std::move(line));
  }
  return true;
}

void ApplyLocationLines(const std::vector<LocationLine>& lines, LocationCatalogue& catalogue) {
  for (const LocationLine& line : lines) {
    std::string label = line.label;
    // An empty label keeps the existing entry's label; a new id gets its address text.
    if (label.empty()) {
      const auto known = catalogue.find(line.id);
      label = known != catalogue.end() ? known->second->GetLabel() : AddressText(*line.address);
    }
    // The entry is replaced by a new object, so any Location already shared elsewhere keeps its
    // old address.
    catalogue[line.id] = std::make_shared<Location>(line.id, std::move(label), line.address);
  }
}

}  // namespace zudere
