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

#include "common/crypto.h"
#include "common/session_keys.h"
#include "udp_server.h"

struct server_udp_channel_s {
  /* private; loop thread only */
  uv_udp_t out;    /* towards the peer; data = the channel */
  uv_timer_t idle; /* closes the channel after SERVER_UDP_IDLE_TIMEOUT_MS without traffic */
  int closed_handles;
  int closing;
  server_udp_t* server;
  struct sockaddr_storage client; /* table key: zero-filled, compared bytewise */
  struct sockaddr_storage peer;   /* the target, or the resolver; its replies only are taken */
  doze_session_keys_t keys;
  doze_crypto_t up;   /* opens the client's datagrams with key_up */
  doze_crypto_t down; /* seals the peer's replies with key_down */
  UT_hash_handle hh;  /* in the server's table while open */
};

/* Opens a channel for `client` towards `peer` with the keys of its hello and puts it in the
 * server's table, replacing (closing) the client's previous channel. Returns 0, or the libuv code
 * of the failed bind of its socket (logged; nothing is left in the table). */
int server_udp_channel_open(server_udp_t* server, const struct sockaddr* client,
                            const struct sockaddr* peer, const doze_session_keys_t* keys);

/* The channel of `client`, or null. */
server_udp_channel_t* server_udp_channel_find(server_udp_t* server, const struct sockaddr* client);

/* Opens one datagram of the client and sends the plaintext to the peer; a datagram that does not
 * open is dropped. */
void server_udp_channel_forward(server_udp_channel_t* channel, const uint8_t* packet, size_t len);

/* Takes the channel out of the table and closes it; it frees itself once its handles are closed.
 * Closing a closing channel does nothing. */
void server_udp_channel_close(server_udp_channel_t* channel);

#endif /* SERVER_UDP_CHANNEL_H_ */
