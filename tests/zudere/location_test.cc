/*
 * Checks zudere::Location, which turns its address text into a shared util::Address on port 1080
 * and ends the process through a failed CHECK_EQ on malformed text. It also checks
 * BuildLocationCatalogue, whose 24 entries must carry ids 1 to 22, 1019 and 1020, distinct IPv4
 * servers and the expected labels.
 */
#include "zudere/location.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <vector>

#include "tests/support/child_process.h"

namespace {

TEST(Location, HoldsAnIPv4AddressOnTheTunnelPort) {
  zudere::Location location(5, "France, Paris", "203.0.113.5");
  const auto address = location.GetAddress();
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->Family(), AF_INET);
  // Port is in network order.
  EXPECT_EQ(address->Port(), htons(1080));
  EXPECT_EQ(address->ToString(), "203.0.113.5");
  // Every caller shares the one address object.
  EXPECT_EQ(location.GetAddress().get(), address.get());
}

TEST(Location, MalformedAddressEndsTheProcess) {
  // Runs in a child, because the failed check exits with 37 and prints the CHECK_EQ on the Address
  // error code.
  const auto child = testing_support::RunInChild([] { zudere::Location bad(1, "Bad", "1.2.3"); });
  EXPECT_EQ(child.exit_code, 37);
  EXPECT_EQ(child.err, "FATAL: CHECK failed: (error) == (util::Address::AddressError::NONE): \n");
}

TEST(LocationCatalogue, HoldsTheTwentyFourServers) {
  const zudere::LocationCatalogue catalogue = zudere::BuildLocationCatalogue();
  std::vector<int32_t> ids;
  std::set<std::string> addresses;
  // Iteration runs in ascending id order, which the expected list relies on.
  for (const auto& [id, location] : catalogue) {
    ids.push_back(id);
    EXPECT_EQ(location->GetId(), id);
    const auto address = location->GetAddress();
    ASSERT_NE(address, nullptr) << id;
    EXPECT_EQ(address->Family(), AF_INET) << id;
    EXPECT_EQ(address->Port(), htons(1080)) << id;
    addresses.insert(address->ToString());
  }
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= 22; ++id) expected.push_back(id);
  // After 22 the ids jump to 1019 and 1020, for 24 entries in all.
  expected.push_back(1019);
  expected.push_back(1020);
  EXPECT_EQ(ids, expected);
  // A copied entry would send two locations' traffic to one server.
  EXPECT_EQ(addresses.size(), catalogue.size());
}

TEST(LocationCatalogue, LabelsOfTheSpecialEntries) {
  const zudere::LocationCatalogue catalogue = zudere::BuildLocationCatalogue();
  // Labels are compared as whole strings, punctuation included.
  EXPECT_EQ(catalogue.at(16)->GetLabel(), "USA, Los Angeles");
  // Id 17 shares the Los Angeles label but not its server.
  EXPECT_EQ(catalogue.at(17)->GetLabel(), "USA, Los Angeles");
  EXPECT_NE(catalogue.at(17)->GetAddress()->ToString(), catalogue.at(16)->GetAddress()->ToString());
  EXPECT_EQ(catalogue.at(1019)->GetLabel(), "Watch BBC iPlayer");
  EXPECT_EQ(catalogue.at(1020)->GetLabel(), "Redirect: SMTP");
  EXPECT_EQ(catalogue.at(1)->GetLabel(), "Australia, Sydney");
  EXPECT_EQ(catalogue.at(22)->GetLabel(), "Italy, Rome");
}

}  // namespace
