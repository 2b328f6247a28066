#include "doze/loop_thread.h"

#include "doze/log.h"
#include "doze/sigpipe.h"

/* The loop the calling thread drives now, if any: the loop thread's, or the host's during stop and
 * close. */
static _Thread_local doze_loop_thread_t* loop_thread__current;

static void loop_thread__run(void* arg) {
  doze_loop_thread_t* lt = arg;
  doze_sigpipe_guard_t guard;

  DOZE_ASSERT(lt != NULL);
  /* Blocked for the thread's whole life: it ends with the loop, a pending SIGPIPE with it. */
  doze_sigpipe_block(&guard);
  loop_thread__current = lt;
  uv_sem_post(&lt->sem);
  uv_run(&lt->loop, UV_RUN_DEFAULT);
  loop_thread__current = NULL;
}

static void loop_thread__stop_cb(uv_async_t* handle) {
  uv_stop(handle->loop);
}

void doze_loop_thread_init(doze_loop_thread_t* lt) {
  int r;

  lt->closing = 1;
  lt->live = 0;
  r = uv_sem_init(&lt->sem, 0);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_loop_init(&lt->loop);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_async_init(&lt->loop, &lt->stop_async, loop_thread__stop_cb);
  DOZE_ASSERT_EQ(r, 0);
  lt->stop_async.data = lt;
}

int doze_loop_thread_run(doze_loop_thread_t* lt) {
  int r;

  lt->closing = 0;
  r = uv_thread_create(&lt->thread, loop_thread__run, lt);
  if (r != 0) {
    /* Nothing runs: leave it as init left it, so close does not wait for a thread. */
    lt->closing = 1;
    return r;
  }
  uv_sem_wait(&lt->sem);
  return 0;
}

int doze_loop_thread_is_current(const doze_loop_thread_t* lt) {
  return loop_thread__current == lt;
}

int doze_loop_thread_stop(doze_loop_thread_t* lt) {
  if (lt->closing) return 0;
  uv_async_send(&lt->stop_async);
  uv_thread_join(&lt->thread);
  lt->closing = 1;
  return 1;
}

void doze_loop_thread_drain(doze_loop_thread_t* lt) {
  doze_sigpipe_guard_t guard;

  /* Closing may still complete writes, now on the host's thread. */
  doze_sigpipe_block(&guard);
  loop_thread__current = lt;
  while (lt->live > 0) uv_run(&lt->loop, UV_RUN_NOWAIT);
  loop_thread__current = NULL;
  doze_sigpipe_restore(&guard);
}

void doze_loop_thread_close(doze_loop_thread_t* lt) {
  doze_sigpipe_guard_t guard;
  int r;

  uv_close((uv_handle_t*)&lt->stop_async, NULL);
  doze_sigpipe_block(&guard);
  loop_thread__current = lt;
  r = uv_run(&lt->loop, UV_RUN_DEFAULT);
  loop_thread__current = NULL;
  doze_sigpipe_restore(&guard);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_loop_close(&lt->loop);
  DOZE_ASSERT_EQ(r, 0);
  uv_sem_destroy(&lt->sem);
}
