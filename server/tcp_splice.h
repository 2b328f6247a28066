/* Relays bytes unchanged between the two connected sockets of a session without copying them
 * through this process: each direction moves through a kernel pipe with splice(2), so the pages
 * the sender's kernel filled are handed on to the receiver's. Level-triggered polls on the
 * sockets drive it; the sockets' own handles stay idle and keep owning the descriptors. */
#ifndef SERVER_TCP_SPLICE_H_
#define SERVER_TCP_SPLICE_H_

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

typedef struct server_tcp_splice_s server_tcp_splice_t;

/* The relay is over: status 0 when one side ended and what it sent was all passed on, else the
 * libuv error that stopped it. The polls are still open: close them with server_tcp_splice_close.
 */
typedef void (*server_tcp_splice_end_cb)(server_tcp_splice_t* splice, int status);

/* Every poll of the relay has closed. */
typedef void (*server_tcp_splice_closed_cb)(server_tcp_splice_t* splice);

/* One direction: from the socket of its index to the other one. */
typedef struct server_tcp_splice_direction_s {
  int pipe_read;
  int pipe_write;
  size_t queued; /* bytes in the pipe */
  int full;      /* the pipe took nothing more while it held bytes: wait until some leave */
  int ended;     /* the source sent its last byte */
  uint64_t* moved;
} server_tcp_splice_direction_t;

struct server_tcp_splice_s {
  void* data; /* the user's */
  /* private; loop thread only */
  uv_poll_t polls[2]; /* [0] on the client's socket, [1] on the target's */
  int fds[2];
  int polled[2];                               /* the events each poll waits for now */
  int open_polls;                              /* initialised and not yet closed */
  server_tcp_splice_direction_t directions[2]; /* [0] client to target, [1] target to client */
  server_tcp_splice_end_cb end_cb;
  server_tcp_splice_closed_cb closed_cb;
};

/* Starts relaying between `client` and `target`, which must be connected and idle: neither
 * reading nor with a write under way. `up` and `down` count the bytes moved each way. Returns 0,
 * or a libuv error with the relay not started (no pipe to be had, a socket still in use); the
 * relay must still be closed then, and the handles may relay some other way. */
int server_tcp_splice_start(server_tcp_splice_t* splice, uv_loop_t* loop, uv_tcp_t* client,
                            uv_tcp_t* target, uint64_t* up, uint64_t* down,
                            server_tcp_splice_end_cb end_cb);

/* Stops relaying, closes the pipes, and calls `closed_cb` once every poll has closed: at once
 * when none was opened. Only once per relay, before its sockets' handles are closed. */
void server_tcp_splice_close(server_tcp_splice_t* splice, server_tcp_splice_closed_cb closed_cb);

#endif /* SERVER_TCP_SPLICE_H_ */
