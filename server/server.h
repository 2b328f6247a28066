/* The location server: the tunnel's far end. It owns a libuv loop, the listeners of every
 * address it was given and the sessions they accepted. TCP sessions read a sealed type-2 hello,
 * connect to the target it names and relay bytes unchanged both ways; the UDP side of each
 * address carries sealed datagram and DNS channels and answers pings. One thread drives the
 * loop; only server_stop may be called from another. */
#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <stdint.h>
#include <sys/socket.h>
#include <uv.h>

#include "doze/databuf.h"
#include "doze/queue.h"
#include "server/credentials.h"
#include "server/egress_policy.h"
#include "server/holders.h"
#include "server/metrics_http.h"
#include "server/replay_memory.h"
#include "server/replay_store.h"
#include "server/server_stats.h"
#include "server/udp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_DEFAULT_PORT 1080
#define SERVER_DNS_DEFAULT_PORT 53
/* Deep enough for a burst of clients: a handshake the full queue leaves unfinished completes only
 * on the kernel's retry a second later, after the client's wait for our reply is over. */
#define SERVER_LISTEN_BACKLOG 4096
/* A connection that has not opened with a valid hello by this long (plus up to a quarter more,
 * drawn at random) is closed, whatever it sent: a prober learns nothing from when. */
#define SERVER_HELLO_TIMEOUT_MS 10000
/* Connections still waiting for their hello at most: a new one beyond closes the oldest of them,
 * so a flood of idle connections cannot crowd out a client that greets at once. */
#define SERVER_HELLO_SESSIONS_MAX 1024
/* TCP sessions at most, relaying ones included, and of one client (an IPv4 address or an IPv6
 * /64); beyond, a new connection closes the idlest session of that client, or of the client
 * holding the most (holders.h). */
#define SERVER_SESSIONS_MAX 4096
#define SERVER_SESSIONS_PER_CLIENT_MAX 1024
#define SERVER_CONNECT_TIMEOUT_MS 15000
/* A greeting, channel hello or ping sent again within this long (a channel's keys: within this
 * long of its last traffic) is a replay, answered as a probe is: with nothing. */
#define SERVER_REPLAY_WINDOW_MS (10 * 60 * 1000)
/* The replay memory's tables at most: some 18 million fingerprints, 30,000 greetings and hellos a
 * second for the whole window, more than this server accepts on two cores (about 12,500
 * greetings or 25,000 channel hellos a second on loopback). */
#define SERVER_REPLAY_MEMORY_MB 256

typedef struct server_config_s {
  /* The resolver that DNS channels are sent to; family 0 when none was given. */
  struct sockaddr_storage dns;
  /* Time a new TCP connection has to deliver its whole hello, and a session to reach its
   * target. */
  uint64_t hello_timeout_ms;
  uint64_t connect_timeout_ms;
  /* Limits on TCP sessions waiting for their hello, and on all of them. */
  int hello_sessions_max;
  int sessions_max;
  int sessions_per_client_max;
  /* Limits on the UDP channels of each listen address, in all and of one client, and their idle
   * time limit. */
  int channels_max;
  int channels_per_client_max;
  uint64_t channel_idle_timeout_ms;
  /* No relay lines. */
  int quiet;
  /* The replay memory's window and bound. */
  uint64_t replay_window_ms;
  size_t replay_memory_bytes;
  /* The store the servers of a fleet share their replay memory in, when `replay_store_used`, and
   * how long a look-up may wait for it. */
  int replay_store_used;
  server_store_address_t replay_store;
  uint64_t replay_store_timeout_ms;
  /* Where TCP sessions and UDP channels may go; the server adds its own addresses. The DNS
   * resolver is the operator's own choice and is not judged. */
  server_egress_policy_t egress;
  /* Whose greetings, hellos and pings are opened. */
  server_credentials_t credentials;
  /* The files a reload reads again (server_reload): the credentials' (none: the built-in one
   * stays), and the operator's egress rules file (null when none was given). The strings
   * outlive the server. */
  const char* credential_files[SERVER_CREDENTIALS_MAX];
  int credential_file_count;
  const char* credential_dir; /* every *.cred file of it too; null when none was given */
  const char* egress_file;
} server_config_t;

typedef struct server_s server_t;

/* One address the server listens on, with TCP and UDP on the same port. */
typedef struct server_listener_s {
  doze_queue_t link; /* in server.listeners */
  server_t* server;
  struct sockaddr_storage addr; /* as bound, with the port the system chose for port 0 */
  uv_tcp_t tcp;                 /* data = the listener */
  server_udp_t udp;             /* data = the listener */
  int open_parts;               /* of tcp and udp, those not closed yet; freed at 0 */
} server_listener_t;

struct server_s {
  /* read-only after init */
  uv_loop_t loop;
  server_config_t config;
  /* private; loop thread only */
  server_replay_memory_t replay; /* greetings, hellos and pings of every listen address */
  server_replay_store_t* store;  /* the fleet's, or null */
  server_replay_store_t store_storage;
  server_metrics_http_t* metrics; /* the metrics page's responder, or null */
  server_metrics_http_t metrics_storage;
  server_stats_t stats;
  doze_databuf_pool_t pool; /* buffers of the sessions' relays */
  uv_async_t stop_async;
  doze_queue_t listeners;   /* server_listener_t */
  doze_queue_t sessions;    /* server_tcp_session_t, from accept until freed */
  doze_queue_t waiting;     /* the sessions still waiting for their hello, oldest first */
  server_holders_t holders; /* the sessions not closing, by client */
  int waiting_count;        /* sessions in `waiting` */
  int closing;
};

/* Fills `config` with no resolver, the default time and session limits, relay lines on, the
 * closed egress policy and the built-in credential. */
void server_config_init(server_config_t* config);

/* Sets the loop up. Returns 0 or a negative libuv or library code; on failure nothing is left to
 * close. */
int server_init(server_t* server, const server_config_t* config);

/* Listens on `addr` with TCP and then UDP on the port TCP got; a port of 0 takes an ephemeral
 * one (another, a few times, when another socket holds its UDP side), reported in `bound` when it
 * is not null. Returns 0 or the code of the failed bind or listen; a failed address leaves nothing
 * behind. Loop thread, before or while the loop runs. */
int server_listen(server_t* server, const struct sockaddr* addr, struct sockaddr_storage* bound);

/* Serves the metrics page (metrics.h) on `addr` from now on; a port of 0 takes any, reported in
 * `bound` when it is not null. Returns 0 or the code of the failed bind or listen (logged). Loop
 * thread, once. */
int server_serve_metrics(server_t* server, const struct sockaddr* addr,
                         struct sockaddr_storage* bound);

/* Runs the loop until the server is closed and every handle has closed, then closes the loop.
 * Returns 0, or the non-zero result of closing the loop. */
int server_run(server_t* server);

/* Closes every listener and session; server_run then returns. Loop thread; idempotent. */
void server_close(server_t* server);

/* Asks the loop thread to close the server. Any thread, while server_run has not returned. */
void server_stop(server_t* server);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_SERVER_H_ */
