/* The tunnel client: a libuv loop on a thread of its own, two loopback listeners that redirected
 * TCP connections arrive on, and the table of UDP and DNS channels that redirected datagrams
 * travel through. Its host configures it with a table of callbacks, runs it, answers one
 * settings look-up per accepted connection and feeds it datagrams from any thread. */
#ifndef DOZE_CLIENT_H_
#define DOZE_CLIENT_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uv.h>

#include "doze/credential.h"
#include "doze/databuf.h"
#include "doze/dns.h"
#include "doze/loop_thread.h"
#include "doze/qproc.h"
#include "doze/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct doze_client_s doze_client_t;
typedef struct doze_client_conn_s doze_client_conn_t;
typedef struct doze_client_udp_s doze_client_udp_t;
typedef struct doze_client_conn_settings_s doze_client_conn_settings_t;

/* Host callbacks; all run on the loop thread (during stop and close, on the thread driving the
 * loop). */

/* Once per accepted connection, with a fresh record whose peer and user_data are filled. The
 * host hands the record back with doze_client_conn_set_settings exactly once, from any thread,
 * possibly from inside this call, and no later than doze_client_close is called; the library
 * frees it. A record the host never hands back stays the host's to free. */
typedef void (*doze_client_get_settings_cb)(doze_client_conn_t* conn,
                                            doze_client_conn_settings_t* settings);
/* Once, when a connection starts closing, before its handles close; `unused` is always null. */
typedef void (*doze_client_conn_closed_cb)(void* unused, doze_client_conn_t* conn);
/* Once per datagram the tunnel delivers back: the channel's token and target, the host context
 * of its first datagram, and the plaintext, valid only during the call. */
typedef void (*doze_client_udp_downstream_cb)(uint64_t token, const struct sockaddr* target,
                                              const void* blob, const uint8_t* data, size_t len);

typedef struct doze_client_ops_s {
  doze_client_get_settings_cb get_settings;
  doze_client_conn_closed_cb conn_closed;
  doze_client_udp_downstream_cb udp_downstream;
  doze_dns_record_cb dns_record; /* once per A or AAAA answer, before the reply is delivered */
  void* user_data;               /* not called; copied into every settings record */
} doze_client_ops_t;

/* Where an accepted connection goes. Allocated zeroed by the library, filled by the host. */
struct doze_client_conn_settings_s {
  int32_t marker;                 /* host: 1234 when it found the connection; not read */
  struct sockaddr_storage server; /* host: the location server to connect to */
  struct sockaddr_storage peer;   /* library: the application's address as seen on loopback */
  struct sockaddr_storage target; /* host: the original destination; family 0 = not found */
  void* user_data;                /* library: copy of the ops' user_data */
};

/* One channel per application socket (token) and destination: compared bytewise, so the target
 * is copied into zero-filled storage. */
typedef struct doze_client_channel_key_s {
  uint64_t token;
  struct sockaddr_storage target;
} doze_client_channel_key_t;

#define DOZE_CLIENT_CHANNEL_KEY_SIZE 136
/* Host context handed back with every datagram of a channel, at most this many bytes. */
#define DOZE_CLIENT_BLOB_MAX 2048
#define DOZE_CLIENT_LISTEN_BACKLOG 511
/* Datagrams waiting for the loop thread at most; more are refused with UV_ENOBUFS, so that a host
 * that outpaces the loop cannot grow the queue without bound. */
#define DOZE_CLIENT_UDP_QUEUE_MAX 1024
/* Channels open at most; a datagram that would open another is dropped with a rate-limited
 * warning, so that a burst of destinations cannot exhaust sockets or memory. */
#define DOZE_CLIENT_CHANNELS_MAX 4096

/* A redirected connection's time to reach its server, and the time the server has to answer its
 * hello; its keep-alive interval. */
#define DOZE_CLIENT_CONN_CONNECT_TIMEOUT_MS 15000
#define DOZE_CLIENT_CONN_HELLO_TIMEOUT_MS 1000
#define DOZE_CLIENT_CONN_KEEPALIVE_S 60
/* The time the server has to answer a datagram channel's hello, and the idle time after which a
 * channel closes. */
#define DOZE_CLIENT_UDP_HELLO_TIMEOUT_MS 1000
#define DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS 15000

struct doze_client_s {
  /* private; touched by the thread driving the loop unless noted */
  doze_loop_thread_t lt;       /* the loop, its thread, and whether it runs (lt.closing) */
  uv_tcp_t tcp4;               /* listener on 127.0.0.1, ephemeral port */
  uv_tcp_t tcp6;               /* listener on ::1, ephemeral port */
  doze_qproc_t udp_qproc;      /* datagrams from host threads */
  doze_qproc_t settings_qproc; /* settings records handed back from host threads */
  doze_client_ops_t ops;
  doze_databuf_pool_t pool;        /* buffers of this client's loop, which alone touches it */
  doze_credential_t credential;    /* parsed at run */
  doze_queue_t connections;        /* every connection from accept until destroyed, in order */
  doze_client_conn_t* conns_by_id; /* uthash table of the connections not closing, by id */
  uint64_t next_conn_id;
  int in_get_settings;         /* the host's get_settings is running */
  void* answer_in_call;        /* the record it handed back meanwhile, applied when it returns */
  doze_client_udp_t* channels; /* uthash table keyed by doze_client_channel_key_t */
  struct doze_client_token_s* tokens; /* uthash table of each token's channels, by token */
  size_t pending_bytes;               /* held by every channel for its unanswered hello */
  /* Host threads seal and send a datagram themselves when its channel would send it at once (see
   * doze_client_send_udp). This lock guards, against them, the channels table, each channel's
   * state, upstream sealing and send backlog, and the count of items the loop has not handled. */
  uv_mutex_t channels_lock;
  size_t udp_unhandled; /* items pushed to udp_qproc and not yet handled */
};

/* Sets the client up with its listeners bound and listening; the loop does not run yet and
 * connections wait in the backlog. Returns 0; set-up failures are assertion failures. */
int doze_client_init(doze_client_t* client, const doze_client_ops_t* ops);

/* Starts the loop thread and returns once the loop runs: 0, DOZE_EACCES when the built-in
 * credential cannot be parsed, or the thread creation's libuv code. */
int doze_client_run(doze_client_t* client);

/* The same with the credential whose blob is the first 192 of `len` bytes at `blob` instead of the
 * built-in one; the blob is parsed at once and need not outlive the call. DOZE_EACCES when `len`
 * is below 192. */
int doze_client_run_with_credential(doze_client_t* client, const uint8_t* blob, size_t len);

/* The listeners' addresses, for the host to redirect to: uv_tcp_getsockname's result. */
int doze_client_tcp4_getsockname(const doze_client_t* client, struct sockaddr* name, int* namelen);
int doze_client_tcp6_getsockname(const doze_client_t* client, struct sockaddr* name, int* namelen);

/* Queue one datagram of the application socket `token` towards `target` for the loop thread,
 * which carries it through the channel for (token, target) to `server`, creating the channel
 * (and greeting the server) on first use. A datagram of up to 2,048 bytes for a channel that sends
 * at once, while the loop holds nothing queued before it, is sealed and sent by the calling thread
 * instead, which spares waking the loop; the order stays the same. send_dns makes a DNS channel.
 * The payload and `blob` (host context handed back with every reply of the channel) are copied. Any
 * thread, until doze_client_close is called; datagrams that arrive while the client is stopped are
 * dropped. Returns 0; UV_EINVAL for a payload over 65,536 bytes or a blob over 2,048 bytes;
 * UV_ENOMEM when the work item cannot be allocated; UV_ENOBUFS while DOZE_CLIENT_UDP_QUEUE_MAX
 * datagrams wait (a counted warning, once a second); UV_ECANCELED when the call raced
 * doze_client_close. Nothing is queued on failure. */
int doze_client_send_udp(doze_client_t* client, uint64_t token, const struct sockaddr* server,
                         const struct sockaddr* target, const void* payload, size_t len,
                         const void* blob, size_t blob_len);
int doze_client_send_dns(doze_client_t* client, uint64_t token, const struct sockaddr* server,
                         const struct sockaddr* target, const void* payload, size_t len,
                         const void* blob, size_t blob_len);

/* The application socket `token` is gone: its channels close, once the loop thread has handled
 * the datagrams queued before. Any thread, until doze_client_close is called. Returns 0, or the
 * codes of doze_client_send_udp for a request that could not be queued (UV_ENOMEM, UV_ENOBUFS,
 * UV_ECANCELED); the channels then close at their idle time-out. */
int doze_client_close_channels(doze_client_t* client, uint64_t token);

/* Hands the connection its settings: any thread, exactly once per get_settings call, until
 * doze_client_close is called. The record names its connection, which may be gone by then (closed
 * by the application, the network or stop): the answer is dropped. The library owns the record
 * from this call on, whatever the result. On the loop thread the answer is applied at once;
 * from another thread it is queued. Returns 0, or UV_ECANCELED when the client is closing. */
int doze_client_conn_set_settings(doze_client_conn_t* conn, doze_client_conn_settings_t* settings);

/* The address the application's connection reached: the listener's, as the application aimed at
 * it; uv_tcp_getsockname's result. Loop thread, from get_settings until conn_closed. */
int doze_client_conn_getsockname(const doze_client_conn_t* conn, struct sockaddr* name,
                                 int* namelen);

/* Stops the loop thread, then closes every connection and channel, driving the loop on the
 * calling thread until they are gone. Settings answers that arrive afterwards are dropped. Does
 * nothing when the client is not running. */
void doze_client_stop(doze_client_t* client);

/* Stops the client if it runs, closes the listeners and the work queue (queued datagrams are
 * dropped), closes the loop and fills the object with 0xFF bytes. Host thread, once. */
void doze_client_close(doze_client_t* client);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_CLIENT_H_ */
