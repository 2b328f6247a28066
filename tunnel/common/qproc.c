#include "doze/qproc.h"

#include <stdint.h>

#include "doze/log.h"

/* Detaches at most `max` queued items, oldest first, onto `local` in one short critical section;
 * returns whether items remain queued. */
static int qproc__take(doze_qproc_t* qproc, doze_queue_t* local, size_t max) {
  int more;

  doze_queue_init(local);
  uv_mutex_lock(&qproc->mutex);
  while (max-- > 0 && !doze_queue_empty(&qproc->queue)) {
    doze_queue_t* link = doze_queue_head(&qproc->queue);
    doze_queue_remove(link);
    doze_queue_insert_tail(local, link);
    qproc->count--;
  }
  more = !doze_queue_empty(&qproc->queue);
  uv_mutex_unlock(&qproc->mutex);
  return more;
}

/* Runs the handler without the lock, so a handler may push further items. */
static void qproc__handle_all(doze_qproc_t* qproc, doze_queue_t* local) {
  while (!doze_queue_empty(local)) {
    doze_queue_t* link = doze_queue_head(local);
    doze_queue_remove(link);
    qproc->handler(DOZE_CONTAINER_OF(link, doze_qproc_item_t, link));
  }
}

static void qproc__drain(doze_qproc_t* qproc);

static void qproc__idle_cb(uv_idle_t* idle) {
  qproc__drain(idle->data);
}

static void qproc__async_cb(uv_async_t* async) {
  qproc__drain(async->data);
}

static void qproc__drain(doze_qproc_t* qproc) {
  doze_queue_t local;

  qproc__take(qproc, &local, DOZE_QPROC_BATCH);
  qproc__handle_all(qproc, &local);

  /* What is left, and what the handlers pushed, is served on the next loop iteration through the
   * idle handle, without waiting for another wake-up. */
  uv_mutex_lock(&qproc->mutex);
  if (doze_queue_empty(&qproc->queue))
    uv_idle_stop(&qproc->idle);
  else
    uv_idle_start(&qproc->idle, qproc__idle_cb);
  uv_mutex_unlock(&qproc->mutex);
}

static void qproc__close_cb(uv_handle_t* handle) {
  doze_qproc_t* qproc = handle->data;
  doze_queue_t local;

  if (++qproc->close_count < 2) return;

  /* A push that began before close took the lock may still be inside; the mutex outlives it. */
  while (__atomic_load_n(&qproc->pushers, __ATOMIC_SEQ_CST) > 0) uv_sleep(0);

  /* The idle handle is closed now and must not be restarted, so drain until nothing is left,
   * items pushed by the handlers included: no item is lost at close. */
  for (;;) {
    qproc__take(qproc, &local, SIZE_MAX);
    if (doze_queue_empty(&local)) break;
    qproc__handle_all(qproc, &local);
  }
  uv_mutex_destroy(&qproc->mutex);
  if (qproc->close_cb != NULL) qproc->close_cb(qproc);
}

int doze_qproc_init(uv_loop_t* loop, doze_qproc_t* qproc, doze_qproc_cb handler) {
  int r;

  DOZE_ASSERT(qproc != NULL);
  DOZE_ASSERT(handler != NULL);
  r = uv_mutex_init(&qproc->mutex);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_async_init(loop, &qproc->async, qproc__async_cb);
  DOZE_ASSERT_EQ(r, 0);
  qproc->async.data = qproc;
  r = uv_idle_init(loop, &qproc->idle);
  DOZE_ASSERT_EQ(r, 0);
  qproc->idle.data = qproc;
  doze_queue_init(&qproc->queue);
  qproc->handler = handler;
  qproc->close_cb = NULL;
  qproc->close_count = 0;
  qproc->count = 0;
  qproc->limit = 0;
  qproc->closed = 0;
  qproc->pushers = 0;
  return 0;
}

void doze_qproc_set_limit(doze_qproc_t* qproc, size_t limit) {
  uv_mutex_lock(&qproc->mutex);
  qproc->limit = limit;
  uv_mutex_unlock(&qproc->mutex);
}

int doze_qproc_push(doze_qproc_t* qproc, doze_qproc_item_t* item) {
  int r = UV_ECANCELED;

  doze_queue_init(&item->link);
  /* Counted before `closed` is read, and close sets `closed` before it waits for the count to
   * drop: either close waits for this push, or this push sees the close and leaves the mutex
   * alone. */
  __atomic_add_fetch(&qproc->pushers, 1, __ATOMIC_SEQ_CST);
  if (!__atomic_load_n(&qproc->closed, __ATOMIC_SEQ_CST)) {
    uv_mutex_lock(&qproc->mutex);
    if (qproc->closed) {
      r = UV_ECANCELED;
    } else if (qproc->limit != 0 && qproc->count >= qproc->limit) {
      r = UV_ENOBUFS;
    } else {
      doze_queue_insert_tail(&qproc->queue, &item->link);
      qproc->count++;
      /* Woken under the lock: close takes it to set `closed` before it closes the async handle,
       * so no wake-up is ever under way on a closing handle. */
      r = uv_async_send(&qproc->async);
    }
    uv_mutex_unlock(&qproc->mutex);
  }
  __atomic_sub_fetch(&qproc->pushers, 1, __ATOMIC_SEQ_CST);
  return r;
}

void doze_qproc_close(doze_qproc_t* qproc, doze_qproc_close_cb close_cb) {
  /* Closing a closing handle again would abort inside libuv, so a second call, before or after
   * the first completed, does nothing. */
  if (uv_is_closing((uv_handle_t*)&qproc->async)) return;
  uv_mutex_lock(&qproc->mutex);
  __atomic_store_n(&qproc->closed, 1, __ATOMIC_SEQ_CST);
  uv_mutex_unlock(&qproc->mutex);
  qproc->close_cb = close_cb;
  uv_close((uv_handle_t*)&qproc->async, qproc__close_cb);
  uv_close((uv_handle_t*)&qproc->idle, qproc__close_cb);
}
