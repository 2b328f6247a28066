/* The life of a library loop on a thread of its own, shared by the client and the pinger:
 * init, run on the thread, stop (the calling thread then drives the loop while the owner closes
 * what lives on it) and close. */
#ifndef DOZE_LOOP_THREAD_H_
#define DOZE_LOOP_THREAD_H_

#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct doze_loop_thread_s {
  /* public, read-only */
  uv_loop_t loop;
  int closing; /* 1 while not running: set at init and by stop; written by the host thread only
                  while the loop thread is not running */
  /* private */
  uv_sem_t sem; /* posted by the loop thread once it runs */
  uv_thread_t thread;
  uv_async_t stop_async; /* stops the loop */
  int live; /* objects on the loop that are not freed yet (connections, channels, pings); thread
               driving the loop only */
} doze_loop_thread_t;

/* Sets up the loop and its stop handle; the thread does not run yet. Set-up failures are
 * assertion failures. */
void doze_loop_thread_init(doze_loop_thread_t* lt);

/* Starts the loop thread and returns once its loop runs: 0, or the thread creation's libuv code
 * (nothing runs then). */
int doze_loop_thread_run(doze_loop_thread_t* lt);

/* True on the thread that drives the loop now: the loop thread, or the host's during stop and
 * close. */
int doze_loop_thread_is_current(const doze_loop_thread_t* lt);

/* Stops and joins the loop thread. Returns 1 when it did, 0 when nothing was running. From then
 * on the calling thread drives the loop. */
int doze_loop_thread_stop(doze_loop_thread_t* lt);

/* Drives the loop on the calling thread until `live` is 0: the owner has started closing every
 * object and each decrements `live` once freed. */
void doze_loop_thread_drain(doze_loop_thread_t* lt);

/* Closes the stop handle, runs the loop until every handle the owner closed is gone, closes the
 * loop (both asserted) and the semaphore. The owner closes its own handles first. */
void doze_loop_thread_close(doze_loop_thread_t* lt);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_LOOP_THREAD_H_ */
