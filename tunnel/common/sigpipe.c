/*
 * Blocks SIGPIPE on the calling thread around socket work and restores the previous mask
 * afterwards, discarding any SIGPIPE raised while it was blocked.
 */
#include "doze/sigpipe.h"

#include <pthread.h>
#include <time.h>

static int sigpipe__pending(void) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE);
}

void doze_sigpipe_block(doze_sigpipe_guard_t* guard) {
  sigset_t block;

  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  /* Read before blocking, so restore can tell a SIGPIPE already pending from one raised meanwhile. */
  guard->was_pending = sigpipe__pending();
  pthread_sigmask(SIG_BLOCK, &block, &guard->old_mask);
}

void doze_sigpipe_restore(doze_sigpipe_guard_t* guard) {
  const struct timespec zero = {0, 0};
  sigset_t pipe_only;

  /* Unblocking with one of ours pending would deliver it now; take it off first. */
  if (!guard->was_pending && !sigismember(&guard->old_mask, SIGPIPE) && sigpipe__pending()) {
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    /* A zero timeout takes only what is already pending, so the loop ends once none is left. */
    while (sigtimedwait(&pipe_only, NULL, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &guard->old_mask, NULL);
}
