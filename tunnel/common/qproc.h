/* The queue processor: the one way other threads hand work to a library loop thread. */
#ifndef DOZE_COMMON_QPROC_H_
#define DOZE_COMMON_QPROC_H_

#include <uv.h>

#include "common/queue.h"

typedef struct uv_qproc_s uv_qproc_t;

/* One queued item, embedded first in the producer's work item. `data` points back at that work
 * item, so the handler can reach it without knowing where the item sits. */
typedef struct uv_qproc_item_s {
  doze_queue_t link;
  void* data;
} uv_qproc_item_t;

/* Called on the loop thread once per item, in push order; the handler owns and frees the item. */
typedef void (*uv_qproc_cb)(uv_qproc_item_t* item);
/* Called once, on the loop thread, after both handles closed and the queue was drained. */
typedef void (*uv_qproc_close_cb)(uv_qproc_t* qproc);

struct uv_qproc_s {
  /* private */
  uv_async_t async; /* wakes the loop after a push; data = the queue processor */
  uv_idle_t idle;   /* keeps draining while items remain; data = the queue processor */
  uv_mutex_t mutex; /* held only while linking or detaching items */
  uv_qproc_cb handler;
  uv_qproc_close_cb close_cb;
  int close_count;    /* handle-close completions seen, 0 to 2 */
  doze_queue_t queue; /* pending items, oldest first; guarded by mutex */
};

/* Sets up the handles on `loop`; returns 0. Set-up failures are assertion failures. Loop thread
 * (or before the loop thread exists). */
int uv_qproc_init(uv_loop_t* loop, uv_qproc_t* qproc, uv_qproc_cb handler);

/* Queues `item`, whose `data` the caller has set, and wakes the loop; returns 0. Any thread, up
 * to the moment the close completes; the queue processor owns the item until its handler runs. */
int uv_qproc_push(uv_qproc_t* qproc, uv_qproc_item_t* item);

/* Closes both handles. Items still queued then are handed to the handler before `close_cb`
 * runs. A second call does nothing. Loop thread only. */
void uv_qproc_close(uv_qproc_t* qproc, uv_qproc_close_cb close_cb);

#endif /* DOZE_COMMON_QPROC_H_ */
