/* Writes to a socket the peer has reset raise SIGPIPE on the writing thread, whose default action
 * ends the whole process. A library must not let a peer kill its host, nor ask the host to change
 * its own signal handling, so every thread that drives one of our loops blocks SIGPIPE while it
 * does; the write then fails with EPIPE, which the loop handles like any other error. */
#ifndef DOZE_SIGPIPE_H_
#define DOZE_SIGPIPE_H_

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct doze_sigpipe_guard_s {
  sigset_t old_mask; /* the thread's mask before the guard */
  int was_pending;   /* a SIGPIPE was pending already: it is the host's, left alone */
} doze_sigpipe_guard_t;

/* Blocks SIGPIPE on the calling thread. */
void doze_sigpipe_block(doze_sigpipe_guard_t* guard);

/* Discards a SIGPIPE our writes left pending on the calling thread, then restores its mask. */
void doze_sigpipe_restore(doze_sigpipe_guard_t* guard);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_SIGPIPE_H_ */
