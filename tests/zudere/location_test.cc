#include "zudere/location.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/child_process.h"

namespace {

TEST(Location, HoldsAnIPv4AddressOnTheTunnelPort) {
  zudere::Location location(5, "France, Paris", "203.0.113.5");
  const auto address = location.GetAddress();
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->Family(), AF_INET);
  EXPECT_EQ(address->Port(), htons(1080));
  EXPECT_EQ(address->ToString(), "203.0.113.5");
  // Every caller shares the one address object.
  EXPECT_EQ(location.GetAddress().get(), address.get());
}

TEST(Location, MalformedAddressEndsTheProcess) {
  const auto child = testing_support::RunInChild([] { zudere::Location bad(1, "Bad", "1.2.3"); });
  EXPECT_EQ(child.exit_code, 37);
  EXPECT_EQ(child.err, "FATAL: CHECK failed: (error) == (util::Address::AddressError::NONE): \n");
}

}  // namespace
