/* One ping in flight: its own socket, a type-4 hello, and a one-second wait for any answer. */
#ifndef DOZE_PINGER_PINGER_UDP_H_
#define DOZE_PINGER_PINGER_UDP_H_

#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "doze/credential.h"
#include "doze/hello.h"
#include "doze/pinger.h"
#include "doze/session_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DOZE_PINGER_UDP_STATE_INIT = 0,      /* created, start time taken */
  DOZE_PINGER_UDP_STATE_WAITING = 1,   /* hello sent, answer time-out running */
  DOZE_PINGER_UDP_STATE_CLOSE_0 = 2,   /* handles closing after a result, a time-out or stop */
  DOZE_PINGER_UDP_STATE_DESTROYED = 4, /* out of the table and freed */
};

#define DOZE_PINGER_UDP_TIMEOUT_MS 1000
/* An answer longer than this is not a pong. */
#define DOZE_PINGER_UDP_RECV_SIZE 128

struct doze_pinger_udp_s {
  /* private; loop thread only */
  uv_udp_t udp;     /* data = the ping */
  uv_timer_t timer; /* answer time-out; data = the ping */
  int state;        /* DOZE_PINGER_UDP_STATE_* */
  int open_handles; /* while closing: handles whose close has not completed */
  doze_pinger_t* pinger;
  doze_ping_result_cb callback;
  struct sockaddr_storage address; /* the server pinged */
  uv_udp_send_t hello_req;
  uint8_t hello_wire[DOZE_HELLO_WIRE_CAPACITY];
  char recv_area[DOZE_PINGER_UDP_RECV_SIZE]; /* the only receive buffer */
  uint64_t start;                            /* uv_hrtime at creation, nanoseconds */
  uint64_t token;                            /* table key */
  UT_hash_handle hh;                         /* in the pinger's table */
  const doze_credential_t* credential;
  doze_hello_t hello;
  doze_session_keys_t session; /* flag 0: a ping carries no payload */
  void* user;
};

/* Sets the ping up on the pinger's loop and takes the start time, which it returns. Set-up
 * failures are assertion failures. The pinger inserts it into its table afterwards. */
uint64_t doze_pinger_udp_init(doze_pinger_t* pinger, doze_pinger_udp_t* ping, uint64_t token,
                              const doze_credential_t* credential, const struct sockaddr* address,
                              doze_ping_result_cb callback, void* user);

/* Sends the hello and starts waiting for the answer. */
void doze_pinger_udp_send(doze_pinger_udp_t* ping);

/* Starts closing without a result; the ping leaves the table and frees itself once both handles
 * are closed. Closing a closing ping does nothing. Loop thread. */
void doze_pinger_udp_close(doze_pinger_udp_t* ping);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_PINGER_PINGER_UDP_H_ */
