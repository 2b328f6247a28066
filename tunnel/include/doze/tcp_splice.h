/* Relays bytes unchanged between two connected sockets without copying them through this
 * process: each direction moves through a kernel pipe with splice(2), so the pages
 * the sender's kernel filled are handed on to the receiver's. Level-triggered polls on the
 * sockets drive it; the sockets' own handles stay idle and keep owning the descriptors. */
#ifndef DOZE_TCP_SPLICE_H_
#define DOZE_TCP_SPLICE_H_

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes a connection relays through its buffers before it is taken for a bulk transfer and goes
 * on through kernel pipes: short connections never pay for the pipes' descriptors and set-up. */
#define DOZE_TCP_SPLICE_AFTER_BYTES (512u * 1024u)

typedef struct doze_tcp_splice_s doze_tcp_splice_t;

/* The relay is over: status 0 when both sides ended and what each sent was passed on, the other
 * side shut down behind it; else the libuv error that stopped it, and the relay's failed_side
 * and failed_writing say where it came from. The polls are still open: close them with
 * doze_tcp_splice_close. */
typedef void (*doze_tcp_splice_end_cb)(doze_tcp_splice_t* splice, int status);

/* Every poll of the relay has closed. */
typedef void (*doze_tcp_splice_closed_cb)(doze_tcp_splice_t* splice);

/* One direction: from the socket of its index to the other one. */
typedef struct doze_tcp_splice_direction_s {
  int pipe_read;
  int pipe_write;
  size_t queued; /* bytes in the pipe */
  int full;      /* the pipe took nothing more while it held bytes: wait until some leave */
  int ended;     /* the source sent its last byte */
  int shut;      /* and all it sent has left: the destination is shut down for writing */
  uint64_t* moved;
} doze_tcp_splice_direction_t;

struct doze_tcp_splice_s {
  void* data; /* the user's */
  /* Where the error that ended the relay came from, for the end callback. */
  int failed_side;    /* the socket: 0 for the first, 1 for the second */
  int failed_writing; /* writing to it, not reading it */
  /* private; loop thread only */
  uv_poll_t polls[2]; /* one per side: [0] on the first socket, [1] on the second */
  int fds[2];
  int polled[2];                             /* the events each poll waits for now */
  int open_polls;                            /* initialised and not yet closed */
  doze_tcp_splice_direction_t directions[2]; /* [0] first to second, [1] second to first */
  doze_tcp_splice_end_cb end_cb;
  doze_tcp_splice_closed_cb closed_cb;
};

/* Bit of `ended` for a direction ([0] first to second, [1] second to first) whose source has
 * ended already and whose destination is shut down. */
#define DOZE_TCP_SPLICE_ENDED(direction) (1u << (direction))

/* Starts relaying between `first` and `second`, which must be connected and idle: neither
 * reading nor with a write or shutdown under way. `up` and `down` count the bytes moved from the
 * first to the second and back. A direction whose source ends is passed on as a shutdown of its
 * destination once its pipe is empty, and the other direction goes on. Returns 0, or a libuv
 * error with the relay not started (no pipe to be had, a socket still in use); the relay must
 * still be closed then, and the handles may relay some other way. */
int doze_tcp_splice_start(doze_tcp_splice_t* splice, uv_loop_t* loop, uv_tcp_t* first,
                          uv_tcp_t* second, uint64_t* up, uint64_t* down, unsigned ended,
                          doze_tcp_splice_end_cb end_cb);

/* Stops relaying, closes the pipes, and calls `closed_cb` once every poll has closed: at once
 * when none was opened. Only once per relay, before its sockets' handles are closed. */
void doze_tcp_splice_close(doze_tcp_splice_t* splice, doze_tcp_splice_closed_cb closed_cb);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_TCP_SPLICE_H_ */
