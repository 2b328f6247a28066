// The backend's table of UDP sockets: what a sweep over a listing of the live sockets forgets.
#include "filterdriver/netfilter/udp_sockets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using filterdriver::netfilter::UdpSockets;

TEST(UdpSocketsTest, ASweepForgetsOnlyTheClosedSocketsItsListingCouldHaveShown) {
  UdpSockets sockets;
  const sockaddr_storage local{};
  sockets.Add(/*cookie=*/11, /*id=*/1, local);
  sockets.Add(12, 2, local);
  const uint64_t listed = sockets.Added();
  // The listing is made now and shows socket 12 only; socket 13 opens while it is made.
  sockets.Add(13, 3, local);
  EXPECT_EQ(sockets.RemoveClosed({12}, listed), std::vector<uint64_t>{1});
  EXPECT_FALSE(sockets.Local(1));
  EXPECT_TRUE(sockets.Local(2));
  EXPECT_TRUE(sockets.Local(3)) << "a socket opened during the listing was taken for closed";
  // The next listing judges it.
  EXPECT_EQ(sockets.RemoveClosed({12}, sockets.Added()), std::vector<uint64_t>{3});
}

}  // namespace
