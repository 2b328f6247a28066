/*
 * Rejects repeated counters: a bitmap remembers which counters were taken within
 * DOZE_COUNTER_WINDOW_SIZE of the highest one. Each counter owns the slot at counter modulo that
 * size, so slots are reused as the window moves forward.
 */
#include "doze/counter_window.h"

#include <string.h>

static uint64_t* window__word(doze_counter_window_t* window, uint64_t counter) {
  return &window->seen[(counter % DOZE_COUNTER_WINDOW_SIZE) / 64];
}

static uint64_t window__bit(uint64_t counter) {
  return (uint64_t)1 << (counter % 64);
}

void doze_counter_window_init(doze_counter_window_t* window) {
  memset(window, 0, sizeof(*window));
}

int doze_counter_window_take(doze_counter_window_t* window, uint64_t counter) {
  if (counter > window->highest) {
    /* The window moves forward: the slots it leaves behind are reused for the new counters. */
    if (counter - window->highest >= DOZE_COUNTER_WINDOW_SIZE) {
      memset(window->seen, 0, sizeof(window->seen));
    } else {
      /* For example, with highest 10 and counter 13, the slots of 11 and 12 are cleared, because
         they may still hold marks left by counters one window older. */
      for (uint64_t c = window->highest + 1; c < counter; c++) {
        *window__word(window, c) &= ~window__bit(c);
      }
    }
    window->highest = counter;
    *window__word(window, counter) |= window__bit(counter);
    return 1;
  }
  if (window->highest - counter >= DOZE_COUNTER_WINDOW_SIZE) return 0;
  if (*window__word(window, counter) & window__bit(counter)) return 0;
  *window__word(window, counter) |= window__bit(counter);
  return 1;
}
