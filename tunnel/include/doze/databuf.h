/* The 64 KiB data buffer that carries every read and datagram, and the recycling pool that each
 * loop's owner (a client, a server) keeps for its own loop thread. */
#ifndef DOZE_DATABUF_H_
#define DOZE_DATABUF_H_

#include <stddef.h>
#include <uv.h>

#include "doze/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DOZE_DATABUF_SIZE 65536
/* Released buffers kept for reuse, about 64 MiB at most. */
#define DOZE_DATABUF_POOL_MAX 1024

/* What the bytes of a buffer are. */
enum {
  DOZE_DATABUF_KIND_NEW = 0,        /* freshly acquired */
  DOZE_DATABUF_KIND_UPSTREAM = 1,   /* read on the local side, travelling towards the server */
  DOZE_DATABUF_KIND_DOWNSTREAM = 2, /* read from the server, travelling towards the local side */
};

typedef struct doze_databuf_s {
  /* The buffer is its own write or send request while its data is on the way, so a forwarded
   * chunk costs one object; the completion callback gets it back with DOZE_CONTAINER_OF. */
  union {
    uv_write_t write;
    uv_udp_send_t send;
  } req;
  char data[DOZE_DATABUF_SIZE];
  size_t len; /* valid bytes in data */
  /* Leading bytes of data that may not be zero: whoever lets data be written raises it (a read or
   * an encode offered the buffer), so that release clears only those. Anything past the size
   * counts as the whole buffer. */
  size_t dirty;
  int kind;          /* DOZE_DATABUF_KIND_* */
  doze_queue_t link; /* in the pool or a pending list; self-linked when in neither */
} doze_databuf_t;

/* Released buffers of one loop, kept for reuse. Touched by that loop's thread only, so it needs
 * no lock; several loops in one process each have their own. */
typedef struct doze_databuf_pool_s {
  doze_queue_t buffers; /* the most recently released first */
  int count;            /* buffers held, DOZE_DATABUF_POOL_MAX at most */
} doze_databuf_pool_t;

void doze_databuf_pool_init(doze_databuf_pool_t* pool);

/* Frees every buffer the pool holds; it is empty and usable again afterwards. */
void doze_databuf_pool_close(doze_databuf_pool_t* pool);

/* A zeroed, self-linked buffer, recycled from `pool` when it holds one (the most recently
 * released first); null when memory runs out. The pool's loop thread only. */
doze_databuf_t* doze_databuf_acquire(doze_databuf_pool_t* pool);

/* Returns `buf` to `pool`, its `dirty` bytes cleared, or frees it when the pool is full. Null is
 * ignored. The pool's loop thread only. */
void doze_databuf_release(doze_databuf_pool_t* pool, doze_databuf_t* buf);

/* A zeroed, self-linked buffer straight from the allocator, for a thread without a pool. Null
 * when memory runs out. */
doze_databuf_t* doze_databuf_new(void);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_DATABUF_H_ */
