/*
 * Feeds sequences of counters into a fresh replay window. Each take must return 1 for a counter
 * not yet seen inside the window and 0 for a repeat or a counter that is too old. The cases cover
 * in-order and late arrivals, the window's lower edge, slot reuse once the window moves, and a far
 * jump that forgets all earlier counters.
 */
#include "doze/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/case_name.h"

namespace {

struct Take {
  uint64_t counter;
  int taken;
};

struct ReplayCase {
  const char* name;
  std::vector<Take> takes;
};

class ReplayWindow : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayWindow, TakesEachCounterOnceWithinTheWindow) {
  doze_replay_t replay;
  doze_replay_init(&replay);
  for (const Take& take : GetParam().takes) {
    EXPECT_EQ(doze_replay_take(&replay, take.counter), take.taken) << "counter " << take.counter;
  }
}

// With kW+1 taken first, counter 2 is the oldest still inside the window and 1 is outside it, as
// EdgeOfTheWindow expects.
constexpr uint64_t kW = DOZE_REPLAY_WINDOW;

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplayWindow,
    testing::Values(ReplayCase{"InOrderThenRepeated", {{1, 1}, {2, 1}, {3, 1}, {2, 0}, {3, 0}}},
                    ReplayCase{"LateButInsideTheWindow", {{5, 1}, {3, 1}, {4, 1}, {3, 0}, {5, 0}}},
                    ReplayCase{"EdgeOfTheWindow", {{kW + 1, 1}, {2, 1}, {1, 0}, {2, 0}}},
                    // A jump reuses the slots of counters that fell out of the window.
                    ReplayCase{"SlotsAreFreedAsTheWindowMoves",
                               {{1, 1}, {kW + 1, 1}, {1, 0}, {kW + 1, 0}}},
                    ReplayCase{"FarJumpForgetsEverything",
                               {{7, 1}, {10 * kW, 1}, {10 * kW - 1, 1}, {7, 0}, {9 * kW + 1, 1}}}),
    testing_support::CaseName());

}  // namespace
