/*
 * Checks two address parsers by table. server_address_parse reads a listen address, IPv4 or IPv6,
 * with an optional port and the given default otherwise. Each accepted text must come back from
 * server_address_format in canonical form, with IPv6 in brackets, and each refused one must give
 * UV_EINVAL. server_store_address_parse reads the replay store's address, and each result is
 * flattened into one string so that a row states host, port and database, or the socket path, in a
 * single field.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "server/address.h"
#include "server/server.h"
#include "server/store_address.h"
#include "tests/support/case_name.h"

namespace {

struct AddressCase {
  const char* name;
  const char* text;
  // Only this field decides between the accept and refuse branches.
  const char* formatted;  // null: refused
};

class ServerAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddress, ParsesAndFormatsBack) {
  const AddressCase& c = GetParam();
  // Zeroed, so that fields the parser does not write are zero rather than leftover bytes.
  sockaddr_storage addr{};
  // The rows expect port 1080 wherever the text gives none.
  const int r = server_address_parse(c.text, SERVER_DEFAULT_PORT, &addr);
  if (c.formatted == nullptr) {
    EXPECT_EQ(r, UV_EINVAL);
    return;
  }
  ASSERT_EQ(r, 0);
  // EXPECT_STREQ compares the string that format returns, written into this buffer of
  // SERVER_ADDRESS_TEXT_SIZE.
  char text[SERVER_ADDRESS_TEXT_SIZE];
  EXPECT_STREQ(server_address_format(reinterpret_cast<const sockaddr*>(&addr), text, sizeof(text)),
               c.formatted);
}

// Without brackets, every colon of an IPv6 text belongs to the address, so "2001:db8::1:80" takes
// the default port; a port needs brackets. A port must be plain decimal digits up to 65535, with
// no sign and not empty. Names are not resolved, and brackets around IPv4 are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ServerAddress,
    testing::Values(AddressCase{"Ipv4DefaultPort", "127.0.0.1", "127.0.0.1:1080"},
                    AddressCase{"Ipv4WithPort", "127.0.0.1:9", "127.0.0.1:9"},
                    AddressCase{"Ipv4HighestPort", "0.0.0.0:65535", "0.0.0.0:65535"},
                    AddressCase{"Ipv6DefaultPort", "::1", "[::1]:1080"},
                    AddressCase{"Ipv6BracketedNoPort", "[::1]", "[::1]:1080"},
                    AddressCase{"Ipv6BracketedWithPort", "[::1]:2000", "[::1]:2000"},
                    AddressCase{"Ipv6ColonsAreTheAddress", "2001:db8::1:80",
                                "[2001:db8::1:80]:1080"},
                    AddressCase{"PortTooHigh", "127.0.0.1:65536", nullptr},
                    AddressCase{"PortEmpty", "127.0.0.1:", nullptr},
                    AddressCase{"PortNotANumber", "127.0.0.1:http", nullptr},
                    AddressCase{"PortSigned", "127.0.0.1:+80", nullptr},
                    AddressCase{"ShortIpv4", "127.0.1", nullptr},
                    AddressCase{"Name", "localhost", nullptr}, AddressCase{"Empty", "", nullptr},
                    AddressCase{"UnclosedBracket", "[::1:80", nullptr},
                    AddressCase{"BracketedIpv4", "[127.0.0.1]:80", nullptr},
                    AddressCase{"JunkAfterBracket", "[::1]80", nullptr}),
    testing_support::CaseName());

// The replay store's address: a Redis URL or a Unix socket; what is read, as "host|port|db" or
// "unix|path".
struct StoreCase {
  const char* name;
  const char* text;
  // Only this field decides between the accept and refuse branches.
  const char* read;  // null: refused
};

class StoreAddress : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreAddress, ReadsWhatTheOptionTakes) {
  const StoreCase& c = GetParam();
  // Left uninitialized, so the fields this test reads must all have been written by a successful
  // parse.
  server_store_address_t address;
  const int r = server_store_address_parse(c.text, &address);
  if (c.read == nullptr) {
    EXPECT_EQ(r, UV_EINVAL);
    return;
  }
  ASSERT_EQ(r, 0);
  const std::string read = address.host[0] == '\0'
                               ? std::string("unix|") + address.path
                               : std::string(address.host) + "|" + std::to_string(address.port) +
                                     "|" + std::to_string(address.db);
  EXPECT_EQ(read, c.read);
  // The option's text is also kept verbatim.
  EXPECT_STREQ(address.text, c.text);
}

// Absent parts default to port 6379 and database 0, and IPv6 hosts are stored without brackets.
// Port 0, ports above 65535, database 10000, an empty database after the slash, a password, an
// empty path and an overlong socket path are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, StoreAddress,
    testing::Values(StoreCase{"HostOnly", "redis://10.0.0.5", "10.0.0.5|6379|0"},
                    StoreCase{"PortAndDatabase", "redis://store.lan:6380/3", "store.lan|6380|3"},
                    StoreCase{"Ipv6", "redis://[2001:db8::5]:7000", "2001:db8::5|7000|0"},
                    StoreCase{"Ipv6DefaultPort", "redis://[::1]/1", "::1|6379|1"},
                    StoreCase{"UnixSocket", "unix:/run/redis/redis.sock",
                              "unix|/run/redis/redis.sock"},
                    StoreCase{"NoScheme", "10.0.0.5:6379", nullptr},
                    StoreCase{"OtherScheme", "rediss://10.0.0.5", nullptr},
                    StoreCase{"NoHost", "redis://:6379", nullptr},
                    StoreCase{"PortZero", "redis://10.0.0.5:0", nullptr},
                    StoreCase{"PortTooHigh", "redis://10.0.0.5:65536", nullptr},
                    StoreCase{"DatabaseTooHigh", "redis://10.0.0.5/10000", nullptr},
                    StoreCase{"EmptyDatabase", "redis://10.0.0.5/", nullptr},
                    StoreCase{"Password", "redis://:secret@10.0.0.5", nullptr},
                    StoreCase{"Ipv6Unclosed", "redis://[::1:6379", nullptr},
                    StoreCase{"EmptyPath", "unix:", nullptr},
                    StoreCase{"PathTooLong",
                              "unix:/run/"
                              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.sock",
                              nullptr}),
    testing_support::CaseName());

}  // namespace
