/* The location server's UDP side on one listen address: it answers hellos, carries the sealed
 * datagrams of each client channel to its target or to the DNS resolver and back, and answers
 * pings. Every datagram that does not open with an accepted credential or the channel's keys is
 * dropped without a reply. One loop thread; the caller supplies the storage. */
#ifndef SERVER_UDP_SERVER_H_
#define SERVER_UDP_SERVER_H_

#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "doze/databuf.h"
#include "doze/queue.h"
#include "server/credentials.h"
#include "server/egress_policy.h"
#include "server/holders.h"
#include "server/replay_memory.h"
#include "server/replay_store.h"
#include "server/server_stats.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The port clients send their hellos to. */
#define SERVER_UDP_PORT 1080
/* Channels of one listen address at most, in all and of one client (an IPv4 address or an IPv6
 * /64), so that hellos cannot exhaust sockets or memory; beyond, a new channel closes the idlest
 * of that client, or of the client holding the most (holders.h). */
#define SERVER_UDP_CHANNELS_MAX 4096
#define SERVER_UDP_CHANNELS_PER_CLIENT_MAX 1024
/* A channel without traffic in either direction for this long is closed. */
#define SERVER_UDP_IDLE_TIMEOUT_MS 60000
/* Room for a sealed datagram: the largest payload, the header, a full counter and the tag. */
#define SERVER_UDP_SEND_AREA_SIZE (DOZE_DATABUF_SIZE + 32)
/* Datagrams held for a channel whose hello the replay store is asked about, at most, per channel
 * and in bytes for the whole listen address; beyond, they are dropped as UDP may drop them. */
#define SERVER_UDP_HELD_PER_CHANNEL 8
#define SERVER_UDP_HELD_BYTES_MAX (1 << 20)

/* What a UDP side serves and how much. */
typedef struct server_udp_config_s {
  const server_egress_policy_t* egress;    /* the targets channels may have; outlives the server */
  const server_credentials_t* credentials; /* whose hellos open; outlives the server */
  int channels_max;
  int channels_per_client_max;
  uint64_t idle_timeout_ms;
  int quiet; /* no relay lines */
  /* The server's replay memory, which channel keys and pings go into, and its counts; both
   * outlive the server. */
  server_replay_memory_t* replay;
  server_stats_t* stats;
  /* The fleet's replay store, asked about what the memory found new; may be null. */
  server_replay_store_t* store;
} server_udp_config_t;

typedef struct server_udp_s server_udp_t;
typedef struct server_udp_channel_s server_udp_channel_t;

/* Called once, on the loop thread, when the listener and every channel are closed. */
typedef void (*server_udp_close_cb)(server_udp_t* server);

struct server_udp_s {
  void* data; /* public: the caller's, kept across init */
  /* private; loop thread only */
  uv_loop_t* loop;
  uv_udp_t udp;                        /* the listening socket; data = the server */
  struct sockaddr_storage listen_addr; /* as given: channels send from it (egress_source.h) */
  struct sockaddr_storage dns;         /* resolver of DNS channels; family 0 when there is none */
  server_udp_config_t config;
  server_udp_channel_t* channels; /* uthash table of open channels, keyed by client address */
  server_holders_t holders;       /* the open channels, by client */
  int live_channels;              /* channels not yet freed, closing ones included */
  doze_queue_t pings;             /* pings whose answer waits for the replay store */
  size_t held_bytes;              /* datagrams held by channels waiting for the store */
  int closing;                    /* set by server_udp_close */
  int listener_closed;
  server_udp_close_cb close_cb;
  /* Every socket of the server reads into recv_area in turn: libuv hands each datagram to its
   * callback before it reads the next. send_area holds a datagram opened or sealed on its way. */
  char recv_area[DOZE_DATABUF_SIZE];
  uint8_t send_area[SERVER_UDP_SEND_AREA_SIZE];
};

/* Fills `config` with the default limits, relay lines on, `egress`, `credentials`, `replay` and
 * `stats`, and no replay store. */
void server_udp_config_init(server_udp_config_t* config, const server_egress_policy_t* egress,
                            const server_credentials_t* credentials, server_replay_memory_t* replay,
                            server_stats_t* stats);

/* Binds `listen_addr` (its port included: SERVER_UDP_PORT in service) on `loop` and starts
 * serving as `config` says (copied). `dns_upstream` (port included) receives the queries of DNS
 * channels; without it DNS hellos are refused. A datagram channel's hello whose target the egress
 * policy refuses gets no channel. Returns 0, or the code of the failed crypto start-up or bind.
 * Whatever the result, the server is closed with server_udp_close, as a libuv handle is. */
int server_udp_init(server_udp_t* server, uv_loop_t* loop, const struct sockaddr* listen_addr,
                    const struct sockaddr* dns_upstream, const server_udp_config_t* config);

/* The bound address of the listener, as uv_udp_getsockname reports it. */
int server_udp_getsockname(const server_udp_t* server, struct sockaddr* name, int* namelen);

/* Closes the listener and every channel; `close_cb` (may be null) runs once all are closed, after
 * which the storage may be reused. Loop thread, once. */
void server_udp_close(server_udp_t* server, server_udp_close_cb close_cb);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_UDP_SERVER_H_ */
