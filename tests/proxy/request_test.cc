// The request table alone: what a connection known only by its local port claims, and the bound
// on entries whose connections never came.
#include "proxy/request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/address.h"

namespace {

std::shared_ptr<const util::Address> At(const std::string& text, uint16_t port) {
  util::Address::AddressError error = util::Address::NONE;
  std::string message;
  return util::Address::Create(AF_INET, text, port, error, message);
}

// Known only by its local port, a connection claims what that port filed last.
TEST(RequestTest, TheLatestEntryOfALocalPortIsClaimedOnce) {
  proxy::Request requests;
  const auto local = At("192.0.2.2", 40000);
  for (const char* destination : {"198.51.100.1", "198.51.100.2"}) {
    requests.Add(*local, At("203.0.113.7", 1080), At(destination, 80));
  }
  requests.Add(*At("192.0.2.2", 40001), At("203.0.113.7", 1080), At("198.51.100.3", 80));
  for (const char* expected : {"198.51.100.2", "198.51.100.1"}) {
    const auto entry = requests.TakeLatest(local->Port());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->destination->ToString(), expected);
  }
  EXPECT_EQ(requests.TakeLatest(local->Port()), nullptr);
  EXPECT_EQ(requests.Size(), 1u);
}

// A full table lets the oldest entry go, so entries whose connections never came cannot grow it
// without bound.
TEST(RequestTest, AFullTableForgetsItsOldestEntry) {
  proxy::Request requests;
  const auto server = At("203.0.113.7", 1080);
  const auto destination = At("198.51.100.1", 80);
  for (size_t i = 0; i <= proxy::Request::kMaxEntries; ++i) {
    requests.Add(*At("192.0.2." + std::to_string(1 + i / 60000), 1 + i % 60000), server,
                 destination);
  }
  EXPECT_EQ(requests.Size(), proxy::Request::kMaxEntries);
  EXPECT_EQ(requests.Take(*At("192.0.2.1", 1), *destination), nullptr);
  EXPECT_NE(requests.Take(*At("192.0.2.1", 2), *destination), nullptr);
}

}  // namespace
