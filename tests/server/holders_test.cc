// Fair eviction without I/O: the tallies that find the heaviest at once, and the holders that
// close the idlest item of the heaviest client of the heaviest network when a cap is reached.
#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/holders.h"
#include "server/tally.h"
#include "tests/support/case_name.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::SocketAddress;

// Random steps against a plain model: every count, and the top, stay right.
TEST(ServerTally, FollowsEveryStepAndFindsTheHighest) {
  constexpr int kMembers = 24;
  server_tally_t tally;
  server_tally_init(&tally);
  std::vector<server_tally_member_t> members(kMembers);
  for (auto& member : members) server_tally_member_init(&member);
  std::vector<int> model(kMembers, 0);
  std::mt19937 random(7);
  for (int step = 0; step < 20000; step++) {
    const int i = static_cast<int>(random() % kMembers);
    if (model[i] > 0 && random() % 2 == 0) {
      server_tally_down(&tally, &members[i]);
      model[i]--;
    } else {
      ASSERT_EQ(server_tally_up(&tally, &members[i]), 0);
      model[i]++;
    }
    ASSERT_EQ(server_tally_count(&members[i]), model[i]) << "step " << step;
    const int highest = *std::max_element(model.begin(), model.end());
    server_tally_member_t* top = server_tally_top(&tally, nullptr);
    ASSERT_EQ(top == nullptr ? 0 : server_tally_count(top), highest) << "step " << step;
    if (top != nullptr) {
      server_tally_member_t* next = server_tally_top(&tally, top);
      if (next != nullptr) {
        ASSERT_LE(server_tally_count(next), highest);
      }
    }
  }
  for (int i = 0; i < kMembers; i++) {
    while (model[i]-- > 0) server_tally_down(&tally, &members[i]);
  }
  EXPECT_EQ(server_tally_top(&tally, nullptr), nullptr);
  server_tally_close(&tally);
}

// An item held by the simulation; `active` tells the holders it moved bytes since last asked.
struct Item {
  server_held_t held{};
  bool active = false;
  int owner = -1;  // index of the legitimate client, or -1 for the flood
};

int AskActive(server_held_t* held) {
  Item* item = reinterpret_cast<Item*>(reinterpret_cast<char*>(held) - offsetof(Item, held));
  const bool was = item->active;
  item->active = false;
  return was;
}

// Three legitimate clients, active every 0.2, 1 and 3 s (every 2, 10 and 30 steps of 0.1 s), hold
// a few items each while a flood from many addresses opens far more than the caps allow.
struct FloodCase {
  const char* name;
  int addresses;  // the flood's sources
  bool ipv6;      // the flood's addresses are /64s of one /48
  int per_step;   // flood items opened every 0.1 s
};

class ServerHoldersFlood : public testing::TestWithParam<FloodCase> {};

sockaddr_storage FloodAddress(const FloodCase& c, int i) {
  const int n = i % c.addresses;
  if (c.ipv6) {
    char text[64];
    snprintf(text, sizeof(text), "2001:db8:77:%x::%x", n, i % 1000 + 1);
    return SocketAddress(text, 1);
  }
  // Beside the clients, in their /24 and the next.
  return SocketAddress(
      "203.0." + std::to_string(113 + (n + 10) / 250) + "." + std::to_string((n + 10) % 250 + 1),
      1);
}

TEST_P(ServerHoldersFlood, LegitimateItemsAreNeverClosed) {
  const FloodCase& c = GetParam();
  constexpr int kTotalMax = 1024;
  constexpr int kPerClientMax = 256;
  const int periods[] = {2, 10, 30};
  server_holders_t holders;
  server_holders_init(&holders, AskActive);
  std::vector<std::unique_ptr<Item>> items;
  std::vector<Item*> legitimate;
  auto take = [&](const sockaddr_storage& address, int owner) {
    items.push_back(std::make_unique<Item>());
    Item* item = items.back().get();
    if (owner >= 0) legitimate.push_back(item);
    item->owner = owner;
    EXPECT_EQ(
        server_holders_take(&holders, &item->held, reinterpret_cast<const sockaddr*>(&address)), 0);
    int why = 0;
    server_held_t* victim =
        server_holders_victim(&holders, &item->held, kTotalMax, kPerClientMax, &why);
    if (victim == nullptr) return;
    EXPECT_NE(victim, &item->held);
    Item* closed = reinterpret_cast<Item*>(reinterpret_cast<char*>(victim) - offsetof(Item, held));
    EXPECT_EQ(closed->owner, -1) << "a legitimate client's item closed, flood item "
                                 << items.size();
    server_holders_give_back(&holders, victim);
  };
  for (int client = 0; client < 3; client++) {
    for (int k = 0; k < 3; k++)
      take(SocketAddress("203.0.113." + std::to_string(client + 1), 1), client);
  }
  int flood = 0;
  for (int step = 0; step < 600; step++) {
    for (Item* item : legitimate) {
      if (step % periods[item->owner] == 0) item->active = true;
    }
    for (int k = 0; k < c.per_step; k++) take(FloodAddress(c, flood++), -1);
    ASSERT_LE(holders.total, kTotalMax);
  }
  for (Item* item : legitimate) EXPECT_NE(item->held.holder, nullptr);
  for (auto& item : items) server_holders_give_back(&holders, &item->held);
  EXPECT_EQ(holders.total, 0);
  server_holders_close(&holders);
}

INSTANTIATE_TEST_SUITE_P(Floods, ServerHoldersFlood,
                         testing::Values(FloodCase{"OneAddress", 1, false, 50},
                                         FloodCase{"EightAddresses", 8, false, 50},
                                         FloodCase{"SixtyFourAddresses", 64, false, 50},
                                         FloodCase{"TwoHundredAddresses", 200, false, 50},
                                         FloodCase{"TenThousandSixtyFoursOfOneSlash48", 10000, true,
                                                   50}),
                         testing_support::CaseName());

// Whoever holds more than an even share loses first, its idlest item first, even a client of the
// newcomer's network; a client at its own cap loses its own.
TEST(ServerHolders, TheHeaviestClientLosesItsIdlestFirst) {
  server_holders_t holders;
  server_holders_init(&holders, nullptr);
  std::vector<std::unique_ptr<Item>> items;
  auto take = [&](const char* ip) {
    items.push_back(std::make_unique<Item>());
    const sockaddr_storage address = SocketAddress(ip, 1);
    EXPECT_EQ(server_holders_take(&holders, &items.back()->held,
                                  reinterpret_cast<const sockaddr*>(&address)),
              0);
    return &items.back()->held;
  };
  server_held_t* heavy_oldest = take("198.51.100.1");
  take("198.51.100.1");
  server_held_t* heavy_newest = take("198.51.100.1");
  take("203.0.113.1");
  take("203.0.113.2");
  server_holders_touch(heavy_oldest);  // active: now the heavy client's idlest is the second
  server_held_t* newcomer = take("203.0.113.3");
  int why = 0;
  server_held_t* victim = server_holders_victim(&holders, newcomer, 5, 10, &why);
  EXPECT_EQ(victim, &items[1]->held);
  EXPECT_EQ(why, SERVER_HOLDERS_OVER_ALL);
  server_holders_give_back(&holders, victim);

  // Its own cap of 2: the heavy client's next newcomer closes one of its own.
  server_held_t* own = take("198.51.100.1");
  victim = server_holders_victim(&holders, own, 100, 2, &why);
  EXPECT_EQ(victim, heavy_newest);
  EXPECT_EQ(why, SERVER_HOLDERS_OVER_OWN);
  for (auto& item : items) server_holders_give_back(&holders, &item->held);
  server_holders_close(&holders);
}

}  // namespace
