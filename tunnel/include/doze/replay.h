/* A sliding window over the counters of one direction of a channel: a packet whose counter was
 * seen already, or is older than the window, is a replay (or hopelessly late) and is dropped. */
#ifndef DOZE_REPLAY_H_
#define DOZE_REPLAY_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counters up to this far behind the highest seen are still taken once each. */
#define DOZE_REPLAY_WINDOW 1024

typedef struct doze_replay_s {
  uint64_t highest;                       /* the highest counter taken, 0 for none */
  uint64_t seen[DOZE_REPLAY_WINDOW / 64]; /* bit c % window: counter c taken */
} doze_replay_t;

void doze_replay_init(doze_replay_t* replay);

/* Takes `counter` of a packet that authenticated: 1 when it is new (and now seen), 0 when it was
 * seen already or lies DOZE_REPLAY_WINDOW or more behind the highest. */
int doze_replay_take(doze_replay_t* replay, uint64_t counter);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_REPLAY_H_ */
