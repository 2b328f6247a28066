/* One redirected TCP connection: the application's side accepted on a loopback listener, the
 * server side a new connection to the location's server, greeted with a type-2 hello that names
 * the original destination. After the server's first bytes, payload flows unchanged both ways. */
#ifndef DOZE_CLIENT_CLIENT_CONN_H_
#define DOZE_CLIENT_CLIENT_CONN_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "doze/client.h"
#include "doze/credential.h"
#include "doze/databuf.h"
#include "doze/hello.h"
#include "doze/queue.h"
#include "doze/session_keys.h"
#include "doze/tcp_relay.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DOZE_CLIENT_CONN_STATE_INIT = 0,           /* initialised, not accepted yet */
  DOZE_CLIENT_CONN_STATE_CONNECTING = 1,     /* settings, server connect, hello write */
  DOZE_CLIENT_CONN_STATE_AUTHENTICATING = 2, /* waiting for the server's first bytes */
  DOZE_CLIENT_CONN_STATE_FORWARDING = 3,     /* relaying both ways */
  DOZE_CLIENT_CONN_STATE_CLOSE_0 = 4,        /* handles closing */
  DOZE_CLIENT_CONN_STATE_DESTROYED = 8,      /* unlinked and freed */
};

struct doze_client_conn_s {
  /* private; loop thread only */
  uv_tcp_t local;    /* the accepted application side; data = the connection */
  uv_timer_t timer;  /* connect and hello time-out */
  doze_queue_t link; /* in the client's connections list */
  UT_hash_handle hh; /* in the client's table by id until close begins */
  uint64_t id;       /* names the connection in its settings record */
  int state;         /* DOZE_CLIENT_CONN_STATE_* */
  int open_handles;  /* while closing: handles whose close has not completed */
  doze_client_t* client;
  /* The host's answer, from its arrival on the loop thread until the connect attempt is decided. */
  doze_client_conn_settings_t* settings;
  struct {
    uv_tcp_t tcp; /* data = the connection */
    uv_connect_t connect_req;
    doze_databuf_t* databuf; /* server read buffer handed out and not yet consumed */
  } upstream;
  uv_write_t hello_req;
  size_t reply_left; /* bytes of our server's reply, split across reads, still to drop */
  /* Forwarding: side 0 the application's, side 1 the server's; chunks in pooled buffers. */
  doze_tcp_relay_t relay;
  int hello_sent; /* the hello is on its way: the timer now waits for the answer */
  int answered;   /* the host handed the settings back */
  uint8_t hello_wire[DOZE_HELLO_WIRE_CAPACITY];
  const doze_credential_t* credential; /* the client's */
  doze_hello_t hello;
  doze_session_keys_t session; /* flag 0: TCP payload is relayed unsealed */
  struct sockaddr_storage target;
};

/* Sets up the handles on the client's loop; the host's conn_closed is called once when the
 * connection starts closing. Returns 0; set-up failures are assertion failures. */
int doze_client_conn_init(doze_client_conn_t* conn, doze_client_t* client);

/* Marks an accepted connection as waiting for its settings. Returns 0. */
int doze_client_conn_start(doze_client_conn_t* conn);

/* The host's answer on the loop thread: connects to the server, or closes the connection when
 * the host found no target. The connection takes the record. */
void doze_client_conn_apply_settings(doze_client_conn_t* conn,
                                     doze_client_conn_settings_t* settings);

/* Starts closing: calls the host's conn_closed, closes the handles; the connection unlinks and
 * frees itself once they are closed. Closing a closing connection does nothing. Loop thread. */
void doze_client_conn_close(doze_client_conn_t* conn);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_CLIENT_CLIENT_CONN_H_ */
