#ifndef ZUDERE_LOCATIONS_FILE_H_
#define ZUDERE_LOCATIONS_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/address.h"
#include "zudere/location.h"

namespace zudere {

// One location line: `id address[:port] label`, the label optional.
struct LocationLine {
  int line = 0;  // from 1
  int32_t id = 0;
  std::shared_ptr<util::Address> address;
  std::string label;  // empty when the line gives none
};

// What is wrong with a locations file, and on which line (0: the file as a whole).
struct LocationsFileError {
  int line = 0;
  std::string what;
};

// Reads the text of a locations file: one location a line, `id address[:port] label`, blanks or
// tabs between the fields; everything from a `#` to the end of its line is a comment, and blank
// lines are skipped. The id is 1 to 2147483647; the address is numeric IPv4, or IPv6 in brackets
// (`[2001:db8::1]:1080`); the port is 1080 unless given; the label is the rest of the line. Each
// id appears once. Returns true with `lines` in file order, or false with the first fault.
[[nodiscard]] bool ParseLocationsFile(std::string_view text, std::vector<LocationLine>& lines,
                                      LocationsFileError& error);

// Each line replaces the location of its id with one at the line's address, keeping the old label
// unless the line gives one, or adds a location; a new location without a label is labelled with
// its address ("198.51.100.7:1080", "[2001:db8::1]:1080").
void ApplyLocationLines(const std::vector<LocationLine>& lines, LocationCatalogue& catalogue);

}  // namespace zudere

#endif  // ZUDERE_LOCATIONS_FILE_H_
