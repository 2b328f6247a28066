/* A sliding window over the message counters of one direction of a datagram channel: a packet
 * whose counter was taken already, or lies behind the window, is a replay (or hopelessly late)
 * and is dropped. The location server's memory of greetings seen (server/replay_memory.h) is
 * another thing: it remembers whole hellos by fingerprint for minutes. */
#ifndef DOZE_COUNTER_WINDOW_H_
#define DOZE_COUNTER_WINDOW_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counters up to this far behind the highest seen are still taken once each. */
#define DOZE_COUNTER_WINDOW_SIZE 1024

typedef struct doze_counter_window_s {
  uint64_t highest;                             /* the highest counter taken, 0 for none */
  uint64_t seen[DOZE_COUNTER_WINDOW_SIZE / 64]; /* bit c % window: counter c taken */
} doze_counter_window_t;

void doze_counter_window_init(doze_counter_window_t* window);

/* Takes `counter` of a packet that authenticated: 1 when it is new (and now seen), 0 when it was
 * seen already or lies DOZE_COUNTER_WINDOW_SIZE or more behind the highest. */
int doze_counter_window_take(doze_counter_window_t* window, uint64_t counter);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_COUNTER_WINDOW_H_ */
