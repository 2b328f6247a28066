/* One client channel of the location server: a client address and port with its session keys,
 * and a socket of its own towards the channel's target (datagram channel) or the DNS resolver
 * (DNS channel). */
#ifndef SERVER_UDP_CHANNEL_H_
#define SERVER_UDP_CHANNEL_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "doze/counter_window.h"
#include "doze/crypto.h"
#include "doze/session_keys.h"
#include "server/udp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

struct server_udp_channel_s {
  /* private; loop thread only */
  uv_udp_t out;    /* towards the peer; data = the channel */
  uv_timer_t idle; /* closes the channel after the idle time limit without traffic */
  int closed_handles;
  int closing;
  int type; /* DOZE_HELLO_CONNECT or DOZE_HELLO_DNS, for the relay line */
  server_udp_t* server;
  server_held_t held;              /* by its client while open */
  int opened;                      /* its socket is bound and reading */
  int confirmed;                   /* answered and forwarding: its hello is no replay */
  uint32_t credential_id;          /* of the credential its hello opened with (credentials.h) */
  server_replay_command_t* asking; /* the replay store's look-up in flight, until confirmed */
  doze_queue_t queued;             /* datagrams that came meanwhile, oldest first */
  int queued_count;
  uint64_t opened_ms;             /* loop time at open */
  uint64_t renewed_ms;            /* when its keys were last put in the replay memory */
  uint64_t bytes_up;              /* payload bytes forwarded to the peer */
  uint64_t bytes_down;            /* payload bytes of the peer's replies */
  struct sockaddr_storage client; /* table key: zero-filled, compared bytewise */
  struct sockaddr_storage peer;   /* the target, or the resolver; its replies only are taken */
  doze_session_keys_t keys;
  doze_crypto_t up;                /* opens the client's datagrams with key_up */
  doze_crypto_t down;              /* seals the peer's replies with key_down */
  doze_counter_window_t up_window; /* counters of the client's datagrams taken already */
  UT_hash_handle hh;               /* in the server's table while open */
};

/* Opens a channel of hello `type` for `client` towards `peer` with the keys of its hello, opened
 * under credential `credential_id`, and puts it in the server's table, replacing (closing) the
 * client's previous channel; where the caps are reached, the idlest channel (of the client, when
 * it is the client that is over) is closed to make room. The keys were taken into the replay
 * memory already; the channel keeps them there while it lives and for the window after. It is
 * confirmed (a datagram channel's hello is answered) at once, or once the fleet's replay store
 * says the keys are new: meanwhile it holds what its client sends, and it closes if the store
 * knew them. Returns 0, or the libuv code of the failed bind of its socket (logged). Nothing is
 * left in the table on failure. */
int server_udp_channel_open(server_udp_t* server, const struct sockaddr* client,
                            const struct sockaddr* peer, const doze_session_keys_t* keys, int type,
                            uint32_t credential_id);

/* The channel of `client`, or null. */
server_udp_channel_t* server_udp_channel_find(server_udp_t* server, const struct sockaddr* client);

/* Opens one datagram of the client and sends the plaintext to the peer; a datagram that does not
 * open, or whose counter was taken already or is too old, is dropped. Before the channel is
 * confirmed the datagram is held instead, within bounds. */
void server_udp_channel_forward(server_udp_channel_t* channel, const uint8_t* packet, size_t len);

/* Takes the channel out of the table and closes it, with one "relay udp" or "relay dns" line if
 * it opened; it frees itself once its handles are closed; its keys stay in the replay memory for
 * the window. Closing a closing channel does nothing. */
void server_udp_channel_close(server_udp_channel_t* channel);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_UDP_CHANNEL_H_ */
