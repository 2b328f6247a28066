// The replay cache and the UDP seen keys built on it: entries leave by time, never pushed out
// by a flood of new ones.
#include "replay_cache.h"
#include "common/crypto.h"
#include "udp_seen_keys.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <cstdint>
#include <cstring>

#include "tests/support/case_name.h"

namespace {

// The caches draw their hashing keys from libsodium.
const bool kSodiumReady = doze_crypto_startup() == 0;

constexpr uint64_t kWindowMs = 60000;
constexpr uint32_t kMax = 6000;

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
  server_replay_cache_init(&cache, kWindowMs, kMax);
  const uint64_t start = 1000;
  ASSERT_EQ(server_replay_cache_add(&cache, "victim", 6, start), 0);
  for (uint64_t t = start + 1000; t <= start + c.age_ms; t += 1000) {
    ASSERT_EQ(server_replay_cache_add(&cache, &t, sizeof(t), t), 0);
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

// Far more new entries than it may hold, all at once: the old one stays, the newest are refused.
TEST(ReplayCache, AFloodCannotPushAnEntryOut) {
  server_replay_cache_t cache;
  server_replay_cache_init(&cache, kWindowMs, kMax);
  ASSERT_EQ(server_replay_cache_add(&cache, "victim", 6, 1), 0);
  int refused = 0;
  for (uint32_t i = 0; i < 10 * kMax; i++) {
    refused += server_replay_cache_add(&cache, &i, sizeof(i), 2 + i / 1000) == UV_ENOBUFS;
  }
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(server_replay_cache_seen(&cache, "victim", 6, kWindowMs));
  server_replay_cache_clear(&cache);
}

// 90,000 channels open and close within a minute: a victim's keys, closed before them, are still
// refused.
TEST(UdpSeenKeys, NinetyThousandChannelsDoNotFlushAVictim) {
  server_udp_seen_keys_t seen;
  server_udp_seen_keys_init(&seen, kWindowMs);
  uint8_t key[DOZE_CRYPTO_KEY_SIZE] = {1};
  server_udp_seen_t* victim = server_udp_seen_keys_add(&seen, key, 0);
  ASSERT_NE(victim, nullptr);
  EXPECT_EQ(server_udp_seen_keys_add(&seen, key, 0), nullptr) << "taken twice while open";
  ASSERT_EQ(server_udp_seen_keys_expire(&seen, victim, 0), 0);
  for (uint32_t i = 0; i < 90000; i++) {
    uint8_t other[DOZE_CRYPTO_KEY_SIZE] = {2};
    std::memcpy(other + 1, &i, sizeof(i));
    const uint64_t now = i * 23000ull / 90000;
    server_udp_seen_t* entry = server_udp_seen_keys_add(&seen, other, now);
    ASSERT_NE(entry, nullptr) << i;
    server_udp_seen_keys_expire(&seen, entry, now);
  }
  EXPECT_EQ(server_udp_seen_keys_add(&seen, key, 23000), nullptr) << "the victim's keys are taken";
  server_udp_seen_keys_clear(&seen);
}

}  // namespace
