#include "doze/databuf.h"

#include <stdlib.h>
#include <string.h>

void doze_databuf_pool_init(doze_databuf_pool_t* pool) {
  doze_queue_init(&pool->buffers);
  pool->count = 0;
}

void doze_databuf_pool_close(doze_databuf_pool_t* pool) {
  while (!doze_queue_empty(&pool->buffers)) {
    doze_queue_t* link = doze_queue_head(&pool->buffers);
    doze_queue_remove(link);
    free(DOZE_CONTAINER_OF(link, doze_databuf_t, link));
  }
  pool->count = 0;
}

doze_databuf_t* doze_databuf_new(void) {
  doze_databuf_t* buf = calloc(1, sizeof(*buf));
  if (buf != NULL) doze_queue_init(&buf->link);
  return buf;
}

doze_databuf_t* doze_databuf_acquire(doze_databuf_pool_t* pool) {
  doze_databuf_t* buf;

  if (doze_queue_empty(&pool->buffers)) return doze_databuf_new();

  buf = DOZE_CONTAINER_OF(doze_queue_head(&pool->buffers), doze_databuf_t, link);
  doze_queue_remove(&buf->link);
  pool->count--;
  /* Its data was cleared at release; only the rest is reset. */
  memset(&buf->req, 0, sizeof(buf->req));
  buf->len = 0;
  buf->dirty = 0;
  buf->kind = DOZE_DATABUF_KIND_NEW;
  return buf;
}

void doze_databuf_release(doze_databuf_pool_t* pool, doze_databuf_t* buf) {
  if (buf == NULL) return;
  /* A buffer released while still in a pending list must not leave that list dangling. */
  doze_queue_remove(&buf->link);
  if (pool->count >= DOZE_DATABUF_POOL_MAX) {
    free(buf);
    return;
  }
  /* A datagram dirties a few hundred bytes: clearing only those is what keeps the pool cheap. */
  memset(buf->data, 0, buf->dirty < sizeof(buf->data) ? buf->dirty : sizeof(buf->data));
  /* Handed out first again: the most recently used buffer is the one still in the cache. */
  doze_queue_insert_head(&pool->buffers, &buf->link);
  pool->count++;
}
