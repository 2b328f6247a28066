/*
 * Checks the locations-file parser and how its lines merge into the location catalogue. Each table
 * case feeds ParseLocationsFile a text and expects one of two results: every parsed line, turned
 * into a comparable Read with its port back in host order, or the line number and exact message of
 * the first fault. A second test applies hand-made LocationLine values, with addresses built by
 * AddressOf, to the built-in catalogue. It then checks which entries are replaced, added or left
 * alone.
 */
#include "zudere/locations_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

// A line as read back: id, "address port" and label.
struct Read {
  int line;
  int32_t id;
  std::string address;
  std::string label;
  bool operator==(const Read&) const = default;
};

// Lets gtest print a mismatched Read as "line: id address 'label'", the quotes showing any leading
// or trailing blanks in the label.
void PrintTo(const Read& read, std::ostream* out) {
  *out << read.line << ": " << read.id << " " << read.address << " '" << read.label << "'";
}

// Port() is read as network byte order, so ntohs turns it back into the number written in the
// file.
std::string Describe(const util::Address& address) {
  return address.ToString() + " " + std::to_string(ntohs(address.Port()));
}

struct FileCase {
  std::string name;
  std::string text;
  std::vector<Read> lines;  // when it parses
  int error_line;           // 0 when it parses
  // The expected message is compared in full, not as a substring.
  std::string error;
};

class LocationsFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(LocationsFileTest, ReadsEachLineOrNamesTheFirstFault) {
  const FileCase& c = GetParam();
  std::vector<zudere::LocationLine> lines;
  zudere::LocationsFileError error;
  const bool parsed = zudere::ParseLocationsFile(c.text, lines, error);
  // A case expects success exactly when its error_line is 0, so an unexpected fault and an
  // unexpected success both fail here.
  EXPECT_EQ(parsed, c.error_line == 0);
  if (!parsed) {
    EXPECT_EQ(error.line, c.error_line);
    EXPECT_EQ(error.what, c.error);
    // On a fault the parsed lines are not compared at all.
    return;
  }
  std::vector<Read> read;
  for (const auto& line : lines) {
    // Dereferencing the address relies on every successfully parsed line carrying one.
    read.push_back({line.line, line.id, Describe(*line.address), line.label});
  }
  EXPECT_EQ(read, c.lines);
}

// The cases show that a missing port becomes 1080, that a '#' comment and a trailing carriage
// return are cut from the label, and that IPv6 must sit in brackets and comes back lowercase. The
// NulInLabel text passes its length, 16, because the string would otherwise end at the embedded
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, LocationsFileTest,
    testing::Values(
        // What a valid file may hold.
        FileCase{"Empty", "", {}, 0, ""},
        FileCase{"OnlyCommentsAndBlanks", "# servers\n\n   \t\n  # 7 1.2.3.4\n", {}, 0, ""},
        FileCase{"AddressWithoutPortOrLabel",
                 "7 198.51.100.7",
                 {{1, 7, "198.51.100.7 1080", ""}},
                 0,
                 ""},
        FileCase{"PortAndLabelWithBlanks",
                 "7\t198.51.100.7:8443   Japan, Tokyo (mine)  \n",
                 {{1, 7, "198.51.100.7 8443", "Japan, Tokyo (mine)"}},
                 0,
                 ""},
        FileCase{"TrailingCommentAndCarriageReturn",
                 "12 198.51.100.12 UK, London # rented\r\n",
                 {{1, 12, "198.51.100.12 1080", "UK, London"}},
                 0,
                 ""},
        FileCase{"Ipv6InBrackets",
                 "1019 [2001:db8::1]:1080 Streaming\n50 [2001:DB8::5]\n",
                 {{1, 1019, "2001:db8::1 1080", "Streaming"}, {2, 50, "2001:db8::5 1080", ""}},
                 0,
                 ""},
        FileCase{"LinesCountedAcrossCommentsAndLargestValues",
                 "# first\n\n2147483647 203.0.113.9:65535\n1 203.0.113.1:1\n",
                 {{3, 2147483647, "203.0.113.9 65535", ""}, {4, 1, "203.0.113.1 1", ""}},
                 0,
                 ""},
        // Each kind of fault, on the line where it is.
        FileCase{"DuplicateId",
                 "# x\n7 1.2.3.4\n7 [::5]:9 Again\n",
                 {},
                 3,
                 "duplicate id 7 (first on line 2)"},
        FileCase{"IdZero", "0 1.2.3.4", {}, 1, "id '0' is not a number from 1 to 2147483647"},
        FileCase{"IdNegative", "-7 1.2.3.4", {}, 1, "id '-7' is not a number from 1 to 2147483647"},
        FileCase{"IdPast32Bits",
                 "2147483648 1.2.3.4",
                 {},
                 1,
                 "id '2147483648' is not a number from 1 to 2147483647"},
        FileCase{"IdNotANumber",
                 "tokyo 1.2.3.4",
                 {},
                 1,
                 "id 'tokyo' is not a number from 1 to 2147483647"},
        FileCase{"NoAddress", "\n7   # none\n", {}, 2, "location 7 has no address"},
        FileCase{"ShortIpv4", "7 1.2.3", {}, 1, "'1.2.3' is not an IPv4 address"},
        FileCase{"HostName",
                 "7 vpn.example.org:1080",
                 {},
                 1,
                 "'vpn.example.org' is not an IPv4 address"},
        FileCase{"Ipv6WithoutBrackets",
                 "7 2001:db8::1",
                 {},
                 1,
                 "IPv6 address '2001:db8::1' must be in brackets, as in [2001:db8::1]:1080"},
        FileCase{"Ipv4InBrackets", "7 [1.2.3.4]:80", {}, 1, "'1.2.3.4' is not an IPv6 address"},
        FileCase{"UnclosedBracket",
                 "7 [2001:db8::1:1080",
                 {},
                 1,
                 "'[2001:db8::1:1080' lacks the closing bracket of its IPv6 address"},
        FileCase{"TextAfterBracket",
                 "7 [2001:db8::1]1080",
                 {},
                 1,
                 "'[2001:db8::1]1080' has text after its address other than ':port'"},
        FileCase{"PortZero", "7 1.2.3.4:0", {}, 1, "port '0' is not a number from 1 to 65535"},
        FileCase{"PortPast16Bits",
                 "7 [::5]:65536",
                 {},
                 1,
                 "port '65536' is not a number from 1 to 65535"},
        FileCase{"PortEmpty", "7 1.2.3.4:", {}, 1, "port '' is not a number from 1 to 65535"},
        FileCase{"Unspecified", "7 0.0.0.0", {}, 1, "'0.0.0.0' is not the address of one server"},
        FileCase{"Broadcast",
                 "7 255.255.255.255",
                 {},
                 1,
                 "'255.255.255.255' is not the address of one server"},
        FileCase{
            "Ipv6Multicast", "7 [ff02::1]", {}, 1, "'ff02::1' is not the address of one server"},
        FileCase{"ControlCharacterInLabel",
                 std::string("7 1.2.3.4 Tok\x1b[2Jyo"),
                 {},
                 1,
                 "the label of location 7 holds a control character"},
        FileCase{"NulInLabel",
                 std::string("7 1.2.3.4 To\0kyo", 16),
                 {},
                 1,
                 "the label of location 7 holds a control character"}),
    testing_support::CaseName());

// Picks the family from the first character. "[2001:db8::20]" has 14 characters, so it becomes
// AF_INET6 with the 12 between the brackets, while any other text goes as IPv4 unchanged. The
// error code and message are discarded.
std::shared_ptr<util::Address> AddressOf(const char* text, uint16_t port) {
  util::Address::AddressError error = util::Address::NONE;
  std::string message;
  return util::Address::Create(text[0] == '[' ? AF_INET6 : AF_INET,
                               text[0] == '[' ? std::string(text + 1, strlen(text) - 2) : text,
                               port, error, message);
}

TEST(LocationLines, ReplaceOrAddEntriesAndLabelNewOnesByTheirAddress) {
  zudere::LocationCatalogue catalogue = zudere::BuildLocationCatalogue();
  const auto old7 = catalogue.at(7);
  zudere::ApplyLocationLines({{1, 7, AddressOf("198.51.100.7", 8443), ""},
                              {2, 1020, AddressOf("[2001:db8::20]", 25), "My mail"},
                              {3, 50, AddressOf("[2001:db8::50]", 1080), ""},
                              {4, 51, AddressOf("198.51.100.51", 1080), "Home"}},
                             catalogue);
  EXPECT_EQ(catalogue.size(), 26u);
  // An empty label on a replacing line keeps the label the built-in entry had.
  EXPECT_EQ(catalogue.at(7)->GetLabel(), "Japan, Tokyo");
  EXPECT_EQ(Describe(*catalogue.at(7)->GetAddress()), "198.51.100.7 8443");
  EXPECT_EQ(catalogue.at(7)->GetId(), 7);
  // The built-in entry is replaced, not changed: nothing aimed at it before moves.
  EXPECT_EQ(Describe(*old7->GetAddress()), "203.0.113.7 1080");
  EXPECT_EQ(catalogue.at(1020)->GetLabel(), "My mail");
  EXPECT_EQ(Describe(*catalogue.at(1020)->GetAddress()), "2001:db8::20 25");
  // A new entry without a label is named by its address in file form, brackets and port included.
  EXPECT_EQ(catalogue.at(50)->GetLabel(), "[2001:db8::50]:1080");
  EXPECT_EQ(catalogue.at(51)->GetLabel(), "Home");
  // Entries the lines do not name, such as 8, keep their built-in address.
  EXPECT_EQ(Describe(*catalogue.at(8)->GetAddress()), "203.0.113.8 1080");
}

}  // namespace
