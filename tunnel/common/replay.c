/*
 * Accepts each counter at most once within a window of DOZE_REPLAY_WINDOW counters ending at the
 * highest seen, one bit per slot at counter modulo the window.
 */
#include "doze/replay.h"

#include <string.h>

static uint64_t* replay__word(doze_replay_t* replay, uint64_t counter) {
  return &replay->seen[(counter % DOZE_REPLAY_WINDOW) / 64];
}

static uint64_t replay__bit(uint64_t counter) {
  return (uint64_t)1 << (counter % 64);
}

void doze_replay_init(doze_replay_t* replay) {
  memset(replay, 0, sizeof(*replay));
}

int doze_replay_take(doze_replay_t* replay, uint64_t counter) {
  if (counter > replay->highest) {
    /* The window moves forward: the slots it leaves behind are reused for the new counters. */
    if (counter - replay->highest >= DOZE_REPLAY_WINDOW) {
      /* A jump of a whole window or more leaves no slot in use. */
      memset(replay->seen, 0, sizeof(replay->seen));
    } else {
      /* Skipped counters' slots still hold bits from a window ago; highest 5, counter 9 clears 6,
         7 and 8. */
      for (uint64_t c = replay->highest + 1; c < counter; c++) {
        *replay__word(replay, c) &= ~replay__bit(c);
      }
    }
    replay->highest = counter;
    *replay__word(replay, counter) |= replay__bit(counter);
    return 1;
  }
  /* Its slot may already serve a newer counter. */
  if (replay->highest - counter >= DOZE_REPLAY_WINDOW) return 0;
  if (*replay__word(replay, counter) & replay__bit(counter)) return 0;
  *replay__word(replay, counter) |= replay__bit(counter);
  return 1;
}
