/* The 64 KiB data buffer that carries every read and datagram, and its recycling pool. */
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

/* A zeroed, self-linked buffer, recycled from the pool when it holds one (the most recently
 * released first); null when memory runs out. Loop thread only: the pool has no lock. */
doze_databuf_t* doze_databuf_acquire(void);

/* Returns `buf` to the pool, its `dirty` bytes cleared, or frees it when the pool is full. Null
 * is ignored. Loop thread only. */
void doze_databuf_release(doze_databuf_t* buf);

/* A zeroed, self-linked buffer straight from the allocator; the form for threads other than the
 * loop thread. Null when memory runs out. */
doze_databuf_t* doze_databuf_new(void);

/* The number of buffers the pool holds now. Loop thread only. */
int doze_databuf_pool_count(void);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_DATABUF_H_ */
