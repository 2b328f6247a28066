/* The queue processor: the one way other threads hand work to a library loop thread. */
#ifndef DOZE_QPROC_H_
#define DOZE_QPROC_H_

#include <uv.h>

#include "doze/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct doze_qproc_s doze_qproc_t;

/* One queued item, embedded first in the producer's work item. `data` points back at that work
 * item, so the handler can reach it without knowing where the item sits. */
typedef struct doze_qproc_item_s {
  doze_queue_t link;
  void* data;
} doze_qproc_item_t;

/* Called on the loop thread once per item, in push order; the handler owns and frees the item. */
typedef void (*doze_qproc_cb)(doze_qproc_item_t* item);
/* Called once, on the loop thread, after both handles closed and the queue was drained. */
typedef void (*doze_qproc_close_cb)(doze_qproc_t* qproc);

/* Items one wake-up of the loop handles at most; the rest wait for the next loop iteration, so
 * that a burst of work cannot starve the other handles of the loop. */
#define DOZE_QPROC_BATCH 64

struct doze_qproc_s {
  /* private */
  uv_async_t async; /* wakes the loop after a push; data = the queue processor */
  uv_idle_t idle;   /* keeps draining while items remain; data = the queue processor */
  uv_mutex_t mutex; /* held only while linking or detaching items */
  doze_qproc_cb handler;
  doze_qproc_close_cb close_cb;
  int close_count;    /* handle-close completions seen, 0 to 2 */
  doze_queue_t queue; /* pending items, oldest first; guarded by mutex */
  size_t count;       /* items in queue; guarded by mutex */
  size_t limit;       /* most items queued at once, 0 for no limit; guarded by mutex */
  int closed;         /* set when close begins, atomic: pushes are refused from then on */
  int pushers;        /* pushes under way, atomic: the mutex outlives every one of them */
};

/* Sets up the handles on `loop`; returns 0. Set-up failures are assertion failures. Loop thread
 * (or before the loop thread exists). */
int doze_qproc_init(uv_loop_t* loop, doze_qproc_t* qproc, doze_qproc_cb handler);

/* Refuses pushes while `limit` items wait (0, the default, for no limit). Any thread. */
void doze_qproc_set_limit(doze_qproc_t* qproc, size_t limit);

/* Queues `item`, whose `data` the caller has set, and wakes the loop. Returns 0, and the queue
 * processor owns the item until its handler runs; or, leaving the item with the caller,
 * UV_ENOBUFS while the limit is reached and UV_ECANCELED once close has begun. Any thread, as
 * long as the storage exists: a push racing doze_qproc_close is either queued and handled or
 * refused, the close completes only after it returned, and later pushes are refused. */
int doze_qproc_push(doze_qproc_t* qproc, doze_qproc_item_t* item);

/* Closes both handles. Items still queued then are handed to the handler before `close_cb`
 * runs. A second call does nothing. Loop thread only. */
void doze_qproc_close(doze_qproc_t* qproc, doze_qproc_close_cb close_cb);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_QPROC_H_ */
