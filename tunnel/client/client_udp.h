/* One channel of redirected datagrams: one application socket (token) towards one destination,
 * or one DNS channel. It greets the server with a hello carrying fresh session keys, seals every
 * datagram with key_up and opens every answer with key_down before handing it to the host. */
#ifndef DOZE_CLIENT_CLIENT_UDP_H_
#define DOZE_CLIENT_CLIENT_UDP_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "doze/client.h"
#include "doze/counter_window.h"
#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/databuf.h"
#include "doze/hello.h"
#include "doze/qproc.h"
#include "doze/queue.h"
#include "doze/session_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DOZE_CLIENT_UDP_STATE_INIT = 0,       /* created */
  DOZE_CLIENT_UDP_STATE_HANDSHAKE = 1,  /* hello sent; datagram channels hold their payloads */
  DOZE_CLIENT_UDP_STATE_FORWARDING = 2, /* sealing, sending, opening, delivering */
  DOZE_CLIENT_UDP_STATE_CLOSE_0 = 3,    /* handles closing */
  DOZE_CLIENT_UDP_STATE_DESTROYED = 5,  /* out of the table, pending released, freed */
};

/* Datagrams a channel holds while its hello is unanswered, and the bytes all channels of a client
 * hold so; later ones are dropped with a rate-limited warning, so that silent servers cannot make
 * the client grow without bound. */
#define DOZE_CLIENT_UDP_PENDING_MAX 256
#define DOZE_CLIENT_UDP_PENDING_BYTES_MAX (8u << 20)

/* The type of a queued item that carries no datagram but closes its token's channels. */
#define DOZE_CLIENT_CLOSE_TOKEN 0

/* The channels of one application socket, so that they close with it. */
typedef struct doze_client_token_s {
  uint64_t token;
  doze_queue_t channels; /* doze_client_udp_t.token_link, oldest first */
  UT_hash_handle hh;     /* in the client's tokens table */
} doze_client_token_t;

/* One datagram from a host thread, allocated by the size of its payload and context: queued for
 * the loop thread, then held in a channel's pending list while the hello is unanswered. */
typedef struct doze_client_datagram_s {
  doze_qproc_item_t item; /* item.link: in the work queue, then in a channel's pending list */
  doze_client_t* client;
  doze_client_channel_key_t key; /* token and the destination the application addressed */
  struct sockaddr_storage server;
  int type;        /* hello type of a new channel */
  size_t len;      /* payload bytes at data */
  size_t blob_len; /* host context bytes after the payload */
  uint8_t data[];
} doze_client_datagram_t;

struct doze_client_udp_s {
  /* private; loop thread only unless noted */
  uv_udp_t udp;     /* unbound until the first send; data = the channel */
  uv_timer_t timer; /* hello and inactivity time-out; data = the channel */
  int state;        /* DOZE_CLIENT_UDP_STATE_* */
  int open_handles; /* while closing: handles whose close has not completed */
  int type;         /* DOZE_HELLO_CONNECT (datagrams) or DOZE_HELLO_DNS */
  doze_client_t* client;
  /* under the client's channels_lock, with state and up */
  size_t sends_waiting;           /* sealed datagrams that libuv holds for sending */
  uint64_t direct_sent_at;        /* uv_hrtime() of the last datagram a host thread sent, or 0 */
  struct sockaddr_storage server; /* where every datagram of the channel goes */
  doze_databuf_t* recv_databuf;   /* receive buffer handed out and not yet consumed */
  uv_udp_send_t hello_req;
  doze_queue_t pending; /* datagrams held during the handshake, oldest first */
  size_t pending_count;
  uint8_t hello_wire[DOZE_HELLO_WIRE_CAPACITY];
  doze_client_channel_key_t key; /* table key; its target goes back with every delivery */
  uint8_t blob[DOZE_CLIENT_BLOB_MAX];
  size_t blob_len;
  UT_hash_handle hh;       /* in the client's channels table */
  doze_queue_t token_link; /* in its token's list */
  const doze_credential_t* credential;
  doze_crypto_t up;   /* seals with session.key_up */
  doze_crypto_t down; /* opens with session.key_down */
  doze_counter_window_t
      down_seen; /* counters of the server's datagrams taken, so none is delivered twice */
  doze_hello_t hello;
  doze_session_keys_t session;    /* flag 1, fresh keys at every hello */
  struct sockaddr_storage target; /* the target as put into a type-2 hello */
};

/* Sets the channel up on the client's loop with the key, server, type and host context of its
 * first datagram. Returns 0; set-up failures are assertion failures. The client inserts it into
 * its table afterwards. */
int doze_client_udp_init(doze_client_t* client, doze_client_udp_t* udp,
                         const doze_client_datagram_t* first);

/* Greets the server with fresh session keys and starts the hello time-out. */
void doze_client_udp_send_hello(doze_client_udp_t* udp);

/* Takes one datagram: held while a datagram channel waits for the server's first answer,
 * otherwise sealed and sent. The channel frees it. */
void doze_client_udp_send(doze_client_udp_t* udp, doze_client_datagram_t* datagram);

/* Seals and sends the datagram on the calling thread, with the client's channels_lock held, when
 * the channel would send it at once and libuv holds none of its datagrams. 0 once the socket took
 * it; otherwise a negative code, and the datagram goes to the loop (a failed send costs the
 * channel one counter value, which the server skips). */
int doze_client_udp_send_now(doze_client_udp_t* udp, const void* payload, size_t len);
/* Starts closing, with the client's channels_lock held; the channel leaves the client's table,
 * releases what it holds and frees itself once both handles are closed. Closing a closing channel
 * does nothing. Loop thread. */
void doze_client_udp_close(doze_client_udp_t* udp);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_CLIENT_CLIENT_UDP_H_ */
