/*
 * Checks the replay window: a fresh window is fed counters in the order a case lists them, and
 * each call must return 1 when the counter is taken and 0 when it is refused as a repeat or as too
 * old.
 */
#include "doze/counter_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/case_name.h"

namespace {

// One call in a sequence: the counter offered and the expected return of doze_counter_window_take.
struct Take {
  uint64_t counter;
  int taken;
};

struct WindowCase {
  const char* name;
  std::vector<Take> takes;
};

class CounterWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(CounterWindow, TakesEachCounterOnceWithinTheWindow) {
  doze_counter_window_t window;
  doze_counter_window_init(&window);
  for (const Take& take : GetParam().takes) {
    EXPECT_EQ(doze_counter_window_take(&window, take.counter), take.taken)
        << "counter " << take.counter;
  }
}

// kW + 1 accepts 2, since 2 is kW - 1 back, but refuses 1, which is kW back; after 10 * kW, 9 * kW
// + 1 is kW - 1 back and is taken while 7 is refused.
constexpr uint64_t kW = DOZE_COUNTER_WINDOW_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Sequences, CounterWindow,
    testing::Values(WindowCase{"InOrderThenRepeated", {{1, 1}, {2, 1}, {3, 1}, {2, 0}, {3, 0}}},
                    WindowCase{"LateButInsideTheWindow", {{5, 1}, {3, 1}, {4, 1}, {3, 0}, {5, 0}}},
                    WindowCase{"EdgeOfTheWindow", {{kW + 1, 1}, {2, 1}, {1, 0}, {2, 0}}},
                    // A jump reuses the slots of counters that fell out of the window.
                    WindowCase{"SlotsAreFreedAsTheWindowMoves",
                               {{1, 1}, {kW + 1, 1}, {1, 0}, {kW + 1, 0}}},
                    WindowCase{"FarJumpForgetsEverything",
                               {{7, 1}, {10 * kW, 1}, {10 * kW - 1, 1}, {7, 0}, {9 * kW + 1, 1}}}),
    testing_support::CaseName());

}  // namespace
