#include "common/qproc.h"

#include "common/log.h"

/* Detaches every queued item onto `local` in one short critical section. */
static void qproc__take_all(uv_qproc_t* qproc, doze_queue_t* local) {
  uv_mutex_lock(&qproc->mutex);
  doze_queue_move(&qproc->queue, local);
  uv_mutex_unlock(&qproc->mutex);
}

/* Runs the handler without the lock, so a handler may push further items. */
static void qproc__handle_all(uv_qproc_t* qproc, doze_queue_t* local) {
  while (!doze_queue_empty(local)) {
    doze_queue_t* link = doze_queue_head(local);
    doze_queue_remove(link);
    qproc->handler(DOZE_CONTAINER_OF(link, uv_qproc_item_t, link));
  }
}

static void qproc__drain(uv_qproc_t* qproc);

static void qproc__idle_cb(uv_idle_t* idle) {
  qproc__drain(idle->data);
}

static void qproc__async_cb(uv_async_t* async) {
  qproc__drain(async->data);
}

static void qproc__drain(uv_qproc_t* qproc) {
  doze_queue_t local;

  qproc__take_all(qproc, &local);
  qproc__handle_all(qproc, &local);

  /* Items pushed by the handlers are served on the next loop iteration through the idle handle,
   * without waiting for another wake-up. */
  uv_mutex_lock(&qproc->mutex);
  if (doze_queue_empty(&qproc->queue))
    uv_idle_stop(&qproc->idle);
  else
    uv_idle_start(&qproc->idle, qproc__idle_cb);
  uv_mutex_unlock(&qproc->mutex);
}

static void qproc__close_cb(uv_handle_t* handle) {
  uv_qproc_t* qproc = handle->data;
  doze_queue_t local;

  if (++qproc->close_count < 2) return;

  /* The idle handle is closed now and must not be restarted, so drain until nothing is left,
   * items pushed by the handlers included: no item is lost at close. */
  for (;;) {
    qproc__take_all(qproc, &local);
    if (doze_queue_empty(&local)) break;
    qproc__handle_all(qproc, &local);
  }
  uv_mutex_destroy(&qproc->mutex);
  if (qproc->close_cb != NULL) qproc->close_cb(qproc);
}

int uv_qproc_init(uv_loop_t* loop, uv_qproc_t* qproc, uv_qproc_cb handler) {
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
  return 0;
}

int uv_qproc_push(uv_qproc_t* qproc, uv_qproc_item_t* item) {
  doze_queue_init(&item->link);
  uv_mutex_lock(&qproc->mutex);
  doze_queue_insert_tail(&qproc->queue, &item->link);
  uv_mutex_unlock(&qproc->mutex);
  return uv_async_send(&qproc->async);
}

void uv_qproc_close(uv_qproc_t* qproc, uv_qproc_close_cb close_cb) {
  /* Closing a closing handle again would abort inside libuv, so a second call, before or after
   * the first completed, does nothing. */
  if (uv_is_closing((uv_handle_t*)&qproc->async)) return;
  qproc->close_cb = close_cb;
  uv_close((uv_handle_t*)&qproc->async, qproc__close_cb);
  uv_close((uv_handle_t*)&qproc->idle, qproc__close_cb);
}
