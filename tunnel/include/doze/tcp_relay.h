/* Relays bytes unchanged between two connected TCP sockets, the one home of what the client's
 * connections and the location server's sessions do with their payload: chunks move through
 * 64 KiB buffers with back-pressure, an end of stream is passed on as a shutdown while the other
 * direction goes on, and a bulk transfer changes over to kernel pipes (tcp_splice.h). The relay
 * ends when both sides have ended, when either fails (the other is then reset, so that a cut
 * stream never looks complete), or when nothing moved for the idle time. */
#ifndef DOZE_TCP_RELAY_H_
#define DOZE_TCP_RELAY_H_

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include "doze/databuf.h"
#include "doze/tcp_splice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A side is paused while more than this waits to be written to the other one. */
#define DOZE_TCP_RELAY_HIGH_WATER 65536
/* A relay through which nothing moved either way for this long ends, both sides reset. */
#define DOZE_TCP_RELAY_IDLE_TIMEOUT_MS (5u * 60u * 1000u)

typedef struct doze_tcp_relay_s doze_tcp_relay_t;

/* What failed, for the end callback. */
enum {
  DOZE_TCP_RELAY_READ = 1,  /* reading the side */
  DOZE_TCP_RELAY_WRITE = 2, /* writing or shutting it down */
  DOZE_TCP_RELAY_QUEUE = 3, /* a write to it could not even be queued */
  /* The side ended its stream and then refused what was still sent to it: a peer that closes
   * both ways at once. */
  DOZE_TCP_RELAY_CLOSED = 4,
  DOZE_TCP_RELAY_IDLE = 5, /* nothing moved for the idle time; both sides */
};

/* The relay is over: status 0 when both sides ended and each end was passed on, else the libuv
 * error that stopped it (UV_ETIMEDOUT for the idle time), with failed_side and failed_op saying
 * where. Reading has stopped; close the relay and then the sockets. */
typedef void (*doze_tcp_relay_end_cb)(doze_tcp_relay_t* relay, int status);

/* The relay could not change over to pipes and goes on through its buffers. */
typedef void (*doze_tcp_relay_fallback_cb)(doze_tcp_relay_t* relay, int status);

/* Sees each chunk read from `side` before it is passed on; returns how many of its leading bytes
 * to drop. */
typedef size_t (*doze_tcp_relay_inspect_cb)(doze_tcp_relay_t* relay, int side, const char* data,
                                            size_t len);

/* A buffer for one read, or null when none can be had (the read then fails with UV_ENOBUFS);
 * and its return. */
typedef doze_databuf_t* (*doze_tcp_relay_acquire_cb)(doze_tcp_relay_t* relay);
typedef void (*doze_tcp_relay_release_cb)(doze_tcp_relay_t* relay, doze_databuf_t* buf);

typedef void (*doze_tcp_relay_closed_cb)(doze_tcp_relay_t* relay);

/* One direction: from the socket of its index to the other one. */
typedef struct doze_tcp_relay_direction_s {
  uint64_t moved;       /* bytes passed on */
  doze_databuf_t* read; /* handed to a read of the source, not taken back yet */
  int ended;            /* the source sent its last byte */
  int shut;             /* and the destination was shut down behind it */
  uv_shutdown_t shutdown_req;
} doze_tcp_relay_direction_t;

struct doze_tcp_relay_s {
  /* public: set before start */
  void* data;
  doze_tcp_relay_acquire_cb acquire;
  doze_tcp_relay_release_cb release;
  doze_tcp_relay_fallback_cb fallback_cb; /* may be null */
  doze_tcp_relay_inspect_cb inspect;      /* may be null, and be cleared at any time */
  uint64_t idle_timeout_ms;               /* DOZE_TCP_RELAY_IDLE_TIMEOUT_MS at start when 0 */
  /* read-only: where the error that ended the relay came from */
  int failed_side; /* 0 for the first socket, 1 for the second */
  int failed_op;   /* DOZE_TCP_RELAY_* */
  /* private; loop thread only */
  int state;
  uv_loop_t* loop;
  uv_tcp_t* sockets[2];
  void* socket_data[2]; /* the sockets' own data pointers, given back at close */
  doze_tcp_relay_direction_t directions[2]; /* [0] first to second, [1] second to first */
  int writes_pending;
  uv_timer_t idle_timer;
  uint64_t idle_seen;   /* bytes moved when the idle timer last looked */
  uint64_t quiet_since; /* loop time from which nothing moved */
  doze_tcp_splice_t splice;
  int splice_tried; /* once only */
  int open_handles; /* while closing */
  doze_tcp_relay_end_cb end_cb;
  doze_tcp_relay_closed_cb closed_cb;
};

/* Starts relaying between `first` and `second`, which must be connected and not being read. A
 * write already queued on either (a reply) leaves before anything relayed. The relay holds the
 * sockets' data pointers until it is closed. Returns 0, or the libuv error of a side that could
 * not be read; the relay must be closed either way. */
int doze_tcp_relay_start(doze_tcp_relay_t* relay, uv_loop_t* loop, uv_tcp_t* first,
                         uv_tcp_t* second, doze_tcp_relay_end_cb end_cb);

/* Passes `chunk` (len bytes) on as if it had been read from side `from`; the relay owns it. */
void doze_tcp_relay_forward(doze_tcp_relay_t* relay, int from, doze_databuf_t* chunk);

/* Stops relaying and calls `closed_cb` once the relay's own handles have closed. Once per started
 * relay, before its sockets are closed: the sockets get their data pointers back, and writes
 * still queued on them are cancelled when they close. */
void doze_tcp_relay_close(doze_tcp_relay_t* relay, doze_tcp_relay_closed_cb closed_cb);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_TCP_RELAY_H_ */
