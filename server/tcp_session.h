/* One TCP connection to the location server: it reads the sealed type-2 hello, sends the fixed
 * reply, connects to the target the hello names and relays bytes unchanged both ways until both
 * sides have ended (tcp_relay.h); a target that cannot be reached ends the connection after the
 * reply. Whatever does not open as a valid hello (another type, a seal that does not open, an
 * unknown family, too few bytes) gets no byte of reply: the session reads and discards until the
 * hello time limit and then closes as it would have for silence, so that a prober cannot tell one
 * refusal from another.
 */
#ifndef SERVER_TCP_SESSION_H_
#define SERVER_TCP_SESSION_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uv.h>

#include "doze/databuf.h"
#include "doze/hello.h"
#include "doze/queue.h"
#include "doze/tcp_relay.h"
#include "server/server.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SERVER_TCP_SESSION_HELLO = 0,      /* reading the hello, under the hello time limit */
  SERVER_TCP_SESSION_DISCARDING = 1, /* refused: reading and dropping until the time limit */
  SERVER_TCP_SESSION_CONNECTING = 2, /* reply sent; connecting to the target, under a limit */
  SERVER_TCP_SESSION_RELAYING = 3,   /* bytes flow both ways */
  SERVER_TCP_SESSION_CLOSING = 4,    /* handles closing; freed when the last one has */
  SERVER_TCP_SESSION_ASKING = 5,     /* the hello opened; the fleet's replay store is asked */
};

typedef struct server_tcp_session_s {
  /* private; loop thread only */
  doze_queue_t link;    /* in server.sessions */
  doze_queue_t waiting; /* in server.waiting while the hello is awaited or discarded */
  server_t* server;
  int state;        /* SERVER_TCP_SESSION_* */
  int open_handles; /* freed when it drops to 0 during close */
  uv_tcp_t client;  /* the accepted connection; data = the session */
  uv_tcp_t target;  /* data = the session */
  uv_timer_t timer; /* hello, then connect time limit; data = the session */
  uv_connect_t connect_req;
  uv_write_t reply_req;
  int target_refused; /* by the egress policy: the session ends once the reply is written */
  server_replay_command_t* asking; /* the replay store's look-up in flight, while ASKING */
  uint32_t credential_id;          /* of the credential its hello opened with (credentials.h) */
  uint8_t hello_wire[DOZE_HELLO_TARGET_SIZE];
  size_t hello_len;                    /* bytes of the hello read so far */
  struct sockaddr_storage peer;        /* for log lines */
  struct sockaddr_storage local;       /* the listen address the client reached */
  struct sockaddr_storage target_addr; /* the hello's target, for the relay line */
  uint64_t accepted_ms;                /* loop time at accept */
  uint64_t moved_seen;                 /* bytes relayed both ways when last asked (holders.h) */
  server_held_t held;                  /* by its client, from accept until it closes */
  /* Relaying: side 0 the client's, side 1 the target's. Its buffers come from the allocator, not
   * from the tunnel library's pool: that belongs to one loop thread, and tests run the server
   * beside a client in one process. */
  doze_tcp_relay_t relay;
} server_tcp_session_t;

/* Accepts one pending connection from `listener` and starts reading its hello; where a cap is
 * reached, a session is closed to make room (holders.h). Failures are logged and affect only that
 * connection. */
void server_tcp_session_accept(server_t* server, uv_stream_t* listener);

/* Whether `held`'s session relayed a byte since it was last asked: the holders' question. */
int server_tcp_session_was_active(server_held_t* held);

/* Closes both sides; the session unlinks and frees itself once its handles have closed. A session
 * that relayed writes one "relay tcp" line. Closing a closing session does nothing. */
void server_tcp_session_close(server_tcp_session_t* session);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_TCP_SESSION_H_ */
