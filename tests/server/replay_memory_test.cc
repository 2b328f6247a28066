// The replay memory and the cache under it: entries leave by time, never pushed out by a flood
// of new ones, and a flood that fills it is refused before anyone else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <uv.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "doze/crypto.h"
#include "server/replay_cache.h"
#include "server/replay_memory.h"
#include "tests/support/case_name.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::SocketAddress;

// The caches draw their hashing keys from libsodium.
const bool kSodiumReady = doze_crypto_startup() == 0;

constexpr uint64_t kWindowMs = 60000;
constexpr size_t kBytes = size_t{1} << 20;

struct AgeCase {
  const char* name;
  uint64_t age_ms;  // when the entry is looked for, after it was added
  bool seen;
};

class ReplayCacheAge : public testing::TestWithParam<AgeCase> {};

// One entry, then others added every second so that the buckets turn over as in service.
TEST_P(ReplayCacheAge, RemembersForTheWholeWindow) {
  const AgeCase& c = GetParam();
  ASSERT_TRUE(kSodiumReady);
  server_replay_cache_t cache;
  server_replay_cache_init(&cache, kWindowMs, kBytes);
  const uint64_t start = 1000;
  ASSERT_GE(server_replay_cache_add(&cache, "victim", 6, start), 0);
  for (uint64_t t = start + 1000; t <= start + c.age_ms; t += 1000) {
    ASSERT_GE(server_replay_cache_add(&cache, &t, sizeof(t), t), 0);
  }
  EXPECT_EQ(server_replay_cache_seen(&cache, "victim", 6, start + c.age_ms), c.seen);
  EXPECT_FALSE(server_replay_cache_seen(&cache, "other", 5, start + c.age_ms));
  server_replay_cache_clear(&cache);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, ReplayCacheAge,
    testing::Values(AgeCase{"AtOnce", 0, true}, AgeCase{"HalfTheWindow", kWindowMs / 2, true},
                    AgeCase{"LastMoment", kWindowMs - 1, true},
                    AgeCase{"WindowAndABucketLater", kWindowMs * 7 / 6 + 1, false},
                    AgeCase{"LongAfter", 10 * kWindowMs, false}),
    testing_support::CaseName());

// Far more new entries than it may hold, within one bucket's time and across the window: the
// old one stays, the newest are refused, and the tables never pass their bound.
TEST(ReplayCache, AFloodCannotPushAnEntryOutNorPassTheBound) {
  ASSERT_TRUE(kSodiumReady);
  server_replay_cache_t cache;
  server_replay_cache_init(&cache, kWindowMs, kBytes);
  ASSERT_GE(server_replay_cache_add(&cache, "victim", 6, 1), 0);
  int refused = 0;
  size_t held_at_first_refusal = 0;
  for (uint32_t i = 0; i < kBytes / 2; i++) {
    const bool refusal = server_replay_cache_add(&cache, &i, sizeof(i), 2 + i / 10) == UV_ENOBUFS;
    if (refusal && refused++ == 0) held_at_first_refusal = cache.count;
    ASSERT_LE(cache.slots * SERVER_REPLAY_SLOT_BYTES, kBytes);
  }
  EXPECT_GT(refused, 0);
  // Tables between three eighths and three quarters full, a growing one beside its old slots.
  EXPECT_GE(held_at_first_refusal, kBytes / SERVER_REPLAY_SLOT_BYTES * 3 / 8);
  EXPECT_TRUE(server_replay_cache_seen(&cache, "victim", 6, kWindowMs));
  server_replay_cache_clear(&cache);
}

sockaddr_storage Sender(uint32_t network, uint32_t host) {
  return SocketAddress("10." + std::to_string(network / 256) + "." + std::to_string(network % 256) +
                           "." + std::to_string(host),
                       40000);
}

const sockaddr* Sa(const sockaddr_storage& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Once a flood has filled the memory past the point where shares count, who is still heard.
struct ShareCase {
  const char* name;
  uint32_t flooding_networks;  // IPv4 /24s the flood comes from, each from many addresses
  bool from_a_flooder;         // the new entry's sender: one of them, or a network of its own
  int expected;
};

class ReplayMemoryFull : public testing::TestWithParam<ShareCase> {};

TEST_P(ReplayMemoryFull, RefusesTheNetworksThatFilledIt) {
  const ShareCase& c = GetParam();
  ASSERT_TRUE(kSodiumReady);
  server_replay_memory_t memory;
  server_replay_memory_init(&memory, kWindowMs, kBytes);
  const sockaddr_storage victim = Sender(9999, 1);
  ASSERT_EQ(server_replay_memory_take(&memory, "victim", 6, Sa(victim), 0), SERVER_REPLAY_NEW);
  // A quiet network with a few entries of its own: under its share throughout.
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_EQ(server_replay_memory_take(&memory, &i, sizeof(i), Sa(Sender(9998, 2)), 0),
              SERVER_REPLAY_NEW);
  }
  uint32_t flood = 100;
  int result = SERVER_REPLAY_NEW;
  while (result != SERVER_REPLAY_FULL) {
    const sockaddr_storage sender = Sender(flood % c.flooding_networks, flood % 250 + 1);
    result = server_replay_memory_take(&memory, &flood, sizeof(flood), Sa(sender), 1);
    ASSERT_NE(result, SERVER_REPLAY_SEEN);
    ASSERT_LT(++flood, kBytes) << "the flood was never refused";
  }
  const size_t held = server_replay_memory_count(&memory);

  const sockaddr_storage sender = c.from_a_flooder ? Sender(0, 7) : Sender(7777, 7);
  EXPECT_EQ(server_replay_memory_take(&memory, "new", 3, Sa(sender), 2), c.expected);
  // Nothing was forgotten to make room, and a replay is still a replay.
  EXPECT_EQ(server_replay_memory_take(&memory, "victim", 6, Sa(victim), 3), SERVER_REPLAY_SEEN);
  EXPECT_GE(server_replay_memory_count(&memory), held);
  // Once the window has passed, the flood's entries are gone and its networks heard again.
  EXPECT_EQ(server_replay_memory_take(&memory, "later", 5, Sa(Sender(0, 7)), 3 * kWindowMs),
            SERVER_REPLAY_NEW);
  server_replay_memory_clear(&memory);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ReplayMemoryFull,
    testing::Values(ShareCase{"OneNetworkItself", 1, true, SERVER_REPLAY_FULL},
                    ShareCase{"OneNetworkAnother", 1, false, SERVER_REPLAY_NEW},
                    ShareCase{"EightNetworksOneOfThem", 8, true, SERVER_REPLAY_FULL},
                    ShareCase{"EightNetworksAnother", 8, false, SERVER_REPLAY_NEW},
                    ShareCase{"SixtyFourNetworksAnother", 64, false, SERVER_REPLAY_NEW}),
    testing_support::CaseName());

}  // namespace
