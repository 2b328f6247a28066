#include "doze/databuf.h"

#include <stdlib.h>
#include <string.h>

static uv_once_t pool_once = UV_ONCE_INIT;
static doze_queue_t pool;
static int pool_count;

static void databuf__pool_free(void) {
  while (!doze_queue_empty(&pool)) {
    doze_queue_t* link = doze_queue_head(&pool);
    doze_queue_remove(link);
    free(DOZE_CONTAINER_OF(link, doze_databuf_t, link));
  }
  pool_count = 0;
}

static void databuf__pool_init(void) {
  doze_queue_init(&pool);
  pool_count = 0;
  /* Pooled buffers are freed at exit so that leak checkers see only real leaks. */
  atexit(databuf__pool_free);
}

static doze_databuf_t* databuf__alloc(void) {
  doze_databuf_t* buf = calloc(1, sizeof(*buf));
  if (buf != NULL) doze_queue_init(&buf->link);
  return buf;
}

doze_databuf_t* doze_databuf_acquire(void) {
  doze_databuf_t* buf;

  uv_once(&pool_once, databuf__pool_init);
  if (doze_queue_empty(&pool)) return databuf__alloc();

  buf = DOZE_CONTAINER_OF(doze_queue_head(&pool), doze_databuf_t, link);
  doze_queue_remove(&buf->link);
  pool_count--;
  /* Its data was cleared at release; only the rest is reset. */
  memset(&buf->req, 0, sizeof(buf->req));
  buf->len = 0;
  buf->dirty = 0;
  buf->kind = DOZE_DATABUF_KIND_NEW;
  return buf;
}

void doze_databuf_release(doze_databuf_t* buf) {
  if (buf == NULL) return;
  uv_once(&pool_once, databuf__pool_init);
  /* A buffer released while still in a pending list must not leave that list dangling. */
  doze_queue_remove(&buf->link);
  if (pool_count >= DOZE_DATABUF_POOL_MAX) {
    free(buf);
    return;
  }
  /* A datagram dirties a few hundred bytes: clearing only those is what keeps the pool cheap. */
  memset(buf->data, 0, buf->dirty < sizeof(buf->data) ? buf->dirty : sizeof(buf->data));
  /* Handed out first again: the most recently used buffer is the one still in the cache. */
  doze_queue_insert_head(&pool, &buf->link);
  pool_count++;
}

doze_databuf_t* doze_databuf_new(void) {
  uv_once(&pool_once, databuf__pool_init);
  return databuf__alloc();
}

int doze_databuf_pool_count(void) {
  uv_once(&pool_once, databuf__pool_init);
  return pool_count;
}
