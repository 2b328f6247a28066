#include "address.h"
#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"

namespace {

struct AddressCase {
  const char* name;
  const char* text;
  const char* formatted;  // null: refused
};

class ServerAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddress, ParsesAndFormatsBack) {
  const AddressCase& c = GetParam();
  sockaddr_storage addr{};
  const int r = server_address_parse(c.text, SERVER_DEFAULT_PORT, &addr);
  if (c.formatted == nullptr) {
    EXPECT_EQ(r, UV_EINVAL);
    return;
  }
  ASSERT_EQ(r, 0);
  char text[SERVER_ADDRESS_TEXT_SIZE];
  EXPECT_STREQ(server_address_format(reinterpret_cast<const sockaddr*>(&addr), text, sizeof(text)),
               c.formatted);
}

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

}  // namespace
