/*
 * Drives one ping through its life. Init creates its UDP socket and one-shot timer and takes the
 * start time. Send sends one hello and waits for any whole datagram or the time-out, and either
 * outcome reports once through the result callback and then closes. Closing is counted down over
 * both handles, and the last close callback removes the ping from the pinger's table and frees it,
 * so nothing may touch the ping afterwards.
 */
#include "tunnel/pinger/pinger_udp.h"

#include <stdlib.h>

#include "doze/log.h"
#include "doze/sockaddr.h"

#define PING_HANDLES 2

static void ping__close_cb(uv_handle_t* handle) {
  doze_pinger_udp_t* ping = handle->data;
  doze_pinger_t* pinger;

  DOZE_ASSERT(ping != NULL);
  DOZE_ASSERT(ping->state >= DOZE_PINGER_UDP_STATE_CLOSE_0);
  /* Both handles share this callback, and only the second one to finish goes on, when no libuv
     callback can reach the ping any more. */
  if (--ping->open_handles > 0) return;
  ping->state = DOZE_PINGER_UDP_STATE_DESTROYED;
  pinger = ping->pinger;
  HASH_DEL(pinger->pings, ping);
  free(ping);
  pinger->lt.live--;
}

static void ping__report(doze_pinger_udp_t* ping, int32_t rtt_ms) {
  ping->callback(ping->token, (const struct sockaddr*)&ping->address, rtt_ms, ping->user);
  /* The result comes first and the close after it; closing stops the socket and the timer, so
     neither the time-out nor a later datagram reports again. */
  doze_pinger_udp_close(ping);
}

static void ping__timeout_cb(uv_timer_t* timer) {
  ping__report(timer->data, -1);
}

static void ping__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_pinger_udp_t* ping = handle->data;

  (void)suggested_size;
  *buf = uv_buf_init(ping->recv_area, sizeof(ping->recv_area));
}

/* The round trip is reported in whole milliseconds from the nanosecond start: an answer 25,400,000
   ns after init reports 25. */
static void ping__recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                          const struct sockaddr* addr, unsigned flags) {
  doze_pinger_udp_t* ping = handle->data;

  (void)buf;
  (void)addr;
  /* A datagram larger than the 128-byte area is dropped and the ping goes on waiting, so it ends
     in the time-out unless a whole answer follows. */
  if (nread > 0 && (flags & UV_UDP_PARTIAL)) {
    DOZE_LOG_ERROR_LIMITED("Received truncated UDP pong packet, dropping.");
  } else if (nread > 0) {
    /* Any whole answer is the pong: its bytes and source are not examined. */
    ping__report(ping, (int32_t)((uv_hrtime() - ping->start) / 1000000));
  } else if (nread < 0) {
    DOZE_LOG_WARN_LIMITED("Receiving UDP pong packet: (%s) %s", uv_err_name((int)nread),
                          uv_strerror((int)nread));
  }
}

uint64_t doze_pinger_udp_init(doze_pinger_t* pinger, doze_pinger_udp_t* ping, uint64_t token,
                              const doze_credential_t* credential, const struct sockaddr* address,
                              doze_ping_result_cb callback, void* user) {
  int r;

  ping->token = token;
  ping->callback = callback;
  ping->pinger = pinger;
  doze_sockaddr_copy(&ping->address, address);
  ping->user = user;
  r = uv_udp_init(&pinger->lt.loop, &ping->udp);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_timer_init(&pinger->lt.loop, &ping->timer);
  DOZE_ASSERT_EQ(r, 0);
  ping->udp.data = ping;
  ping->timer.data = ping;
  ping->state = DOZE_PINGER_UDP_STATE_INIT;
  ping->start = uv_hrtime();
  ping->credential = credential;
  return ping->start;
}

void doze_pinger_udp_send(doze_pinger_udp_t* ping) {
  uv_buf_t buf;
  int len;

  doze_session_keys_init(&ping->session, 0);
  doze_hello_init(&ping->hello, ping->credential, &ping->session, DOZE_HELLO_PING);
  doze_hello_serialize(&ping->hello, ping->hello_wire, sizeof(ping->hello_wire));
  len = doze_hello_size(&ping->hello, ping->hello_wire, sizeof(ping->hello_wire));

  /* Send before receiving, so the socket is bound for the server's family (receiving first
   * would bind it for IPv4 only). A send error is not reported: the time-out reports -1. */
  buf = uv_buf_init((char*)ping->hello_wire, (unsigned int)len);
  uv_udp_send(&ping->hello_req, &ping->udp, &buf, 1, (const struct sockaddr*)&ping->address, NULL);
  uv_udp_recv_start(&ping->udp, ping__alloc_cb, ping__recv_cb);
  uv_timer_start(&ping->timer, ping__timeout_cb, DOZE_PINGER_UDP_TIMEOUT_MS, 0);
  ping->state = DOZE_PINGER_UDP_STATE_WAITING;
}

void doze_pinger_udp_close(doze_pinger_udp_t* ping) {
  DOZE_ASSERT_NE(ping->state, DOZE_PINGER_UDP_STATE_DESTROYED);
  if (ping->state >= DOZE_PINGER_UDP_STATE_CLOSE_0) return;
  ping->state = DOZE_PINGER_UDP_STATE_CLOSE_0;
  /* Set before either close starts, so the countdown in the close callback sees both handles. */
  ping->open_handles = PING_HANDLES;
  uv_close((uv_handle_t*)&ping->udp, ping__close_cb);
  uv_close((uv_handle_t*)&ping->timer, ping__close_cb);
}
