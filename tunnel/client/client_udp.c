#include "tunnel/client/client_udp.h"

#include <stdlib.h>
#include <string.h>

#include "doze/errors.h"
#include "doze/log.h"
#include "doze/sockaddr.h"
#include "tunnel/client/client_internal.h"

#define UDP_HANDLES 2
/* What a host thread seals on its own stack at most; larger datagrams go through the loop. */
#define UDP_SEND_NOW_MAX 2048

static void udp__timeout_cb(uv_timer_t* timer);

static void udp__restart_timer(doze_client_udp_t* udp, uint64_t timeout_ms) {
  uv_timer_start(&udp->timer, udp__timeout_cb, timeout_ms, 0);
}

/* A datagram sent by a host thread counts as activity, as one sent by the loop does. */
static void udp__timeout_cb(uv_timer_t* timer) {
  doze_client_udp_t* udp = timer->data;
  uv_mutex_t* lock = &udp->client->channels_lock;
  uint64_t quiet_ms;

  uv_mutex_lock(lock);
  quiet_ms = (uv_hrtime() - udp->direct_sent_at) / 1000000;
  if (udp->direct_sent_at != 0 && quiet_ms < DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS) {
    udp__restart_timer(udp, DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS - quiet_ms);
  } else {
    doze_client_udp_close(udp);
  }
  uv_mutex_unlock(lock);
}

/* Whether a datagram given to the channel now would be sealed and sent at once. */
static int udp__sends_at_once(const doze_client_udp_t* udp) {
  return udp->state == DOZE_CLIENT_UDP_STATE_FORWARDING ||
         (udp->state == DOZE_CLIENT_UDP_STATE_HANDSHAKE && udp->type == DOZE_HELLO_DNS);
}

/* What a held datagram costs, as counted against the client's limit. */
static size_t udp__datagram_size(const doze_client_datagram_t* datagram) {
  return sizeof(*datagram) + datagram->len + datagram->blob_len;
}

static doze_client_datagram_t* udp__pending_take(doze_client_udp_t* udp) {
  doze_queue_t* q = doze_queue_head(&udp->pending);
  doze_client_datagram_t* datagram = DOZE_CONTAINER_OF(q, doze_client_datagram_t, item.link);

  doze_queue_remove(q);
  udp->pending_count--;
  udp->client->pending_bytes -= udp__datagram_size(datagram);
  return datagram;
}

static void udp__close_cb(uv_handle_t* handle) {
  doze_client_udp_t* udp = handle->data;
  uv_mutex_t* lock;

  DOZE_ASSERT(udp != NULL);
  DOZE_ASSERT(udp->state >= DOZE_CLIENT_UDP_STATE_CLOSE_0);
  if (--udp->open_handles > 0) return;

  lock = &udp->client->channels_lock;
  uv_mutex_lock(lock);
  udp->state = DOZE_CLIENT_UDP_STATE_DESTROYED;
  while (!doze_queue_empty(&udp->pending)) free(udp__pending_take(udp));
  doze_databuf_release(&udp->client->pool, udp->recv_databuf);
  doze__client_channel_gone(udp->client, udp);
  uv_mutex_unlock(lock);
}

/* A send that libuv held has left or was cancelled. */
static void udp__send_done(uv_udp_send_t* req) {
  doze_client_udp_t* udp = req->handle->data;

  uv_mutex_lock(&udp->client->channels_lock);
  udp->sends_waiting--;
  uv_mutex_unlock(&udp->client->channels_lock);
}

/* A send error of the hello is not reported: the hello time-out closes the channel. */
static void udp__hello_send_cb(uv_udp_send_t* req, int status) {
  (void)status;
  udp__send_done(req);
}

static void udp__send_cb(uv_udp_send_t* req, int status) {
  doze_client_udp_t* udp = req->handle->data;
  doze_databuf_t* sealed = DOZE_CONTAINER_OF(req, doze_databuf_t, req.send);

  udp__send_done(req);

  /* A send cancelled by the channel's close is no failure: the application's socket is gone. */
  if (status < 0 && status != UV_ECANCELED) {
    DOZE_LOG_WARN_LIMITED("UDP send operation failed: %d %s", status, uv_strerror(status));
  }
  doze_databuf_release(&udp->client->pool, sealed);
}

/* Sends at once where the socket takes the datagram now, which saves the send request's round
 * through the loop; otherwise the buffer becomes its own send request, whose callback also
 * reports a failed attempt. libuv refuses the direct send while earlier sends wait, so datagrams
 * leave in order either way. */
static int udp__send_sealed(doze_client_udp_t* udp, doze_databuf_t* sealed) {
  uv_buf_t buf = uv_buf_init(sealed->data, (unsigned int)sealed->len);
  int r;

  if (uv_udp_try_send(&udp->udp, &buf, 1, (const struct sockaddr*)&udp->server) >= 0) {
    doze_databuf_release(&udp->client->pool, sealed);
    return 0;
  }
  r = uv_udp_send(&sealed->req.send, &udp->udp, &buf, 1, (const struct sockaddr*)&udp->server,
                  udp__send_cb);
  if (r == 0) udp->sends_waiting++;
  return r;
}

/* Seals the datagram into a buffer and sends it to the server. */
static void udp__seal_and_send(doze_client_udp_t* udp, doze_client_datagram_t* datagram) {
  doze_databuf_t* sealed;
  int r;

  sealed = doze_databuf_acquire(&udp->client->pool);
  if (sealed == NULL) {
    DOZE_LOG_WARN_LIMITED("UDP channel %p couldn't allocate databuf for crypto upstream.",
                          (void*)udp);
    free(datagram);
    return;
  }
  r = doze_crypto_encode(&udp->up, datagram->data, datagram->len, (uint8_t*)sealed->data,
                         sizeof(sealed->data));
  sealed->dirty = r > 0 ? (size_t)r : sizeof(sealed->data);
  free(datagram);
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED("UDP channel %p couldn't encode databuf for crypto upstream: %d %s",
                          (void*)udp, r, doze_strerror(r));
    doze_databuf_release(&udp->client->pool, sealed);
    return;
  }
  sealed->kind = DOZE_DATABUF_KIND_UPSTREAM;
  sealed->len = (size_t)r;

  r = udp__send_sealed(udp, sealed);
  if (r != 0) {
    DOZE_LOG_WARN_LIMITED("UDP channel %p error forwarding data %zu upstream: %d %s", (void*)udp,
                          sealed->len, r, uv_strerror(r));
    doze_databuf_release(&udp->client->pool, sealed);
  }
  udp__restart_timer(udp, DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS);
}

static void udp__flush_pending(doze_client_udp_t* udp) {
  while (!doze_queue_empty(&udp->pending)) udp__seal_and_send(udp, udp__pending_take(udp));
}

/* Opens a received packet into a second buffer. Returns the plaintext, or null when the datagram
 * is dropped (logged naming `direction`): it does not open, or its counter was taken already or
 * lies a window behind. The sealed buffer is released either way. */
static doze_databuf_t* udp__open(doze_client_udp_t* udp, doze_databuf_t* sealed,
                                 const char* direction) {
  doze_databuf_t* plain;
  int r;

  plain = doze_databuf_acquire(&udp->client->pool);
  if (plain == NULL) {
    DOZE_LOG_WARN_LIMITED("UDP channel %p couldn't allocate databuf for %s.", (void*)udp,
                          direction);
    doze_databuf_release(&udp->client->pool, sealed);
    return NULL;
  }
  r = doze_crypto_decode(&udp->down, (const uint8_t*)sealed->data, sealed->len,
                         (uint8_t*)plain->data, sizeof(plain->data));
  /* Opening writes at most the packet's length, whether it authenticates or not. */
  plain->dirty = sealed->len;
  doze_databuf_release(&udp->client->pool, sealed);
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED("UDP channel %p couldn't decode databuf for %s: %d %s", (void*)udp,
                          direction, r, doze_strerror(r));
    doze_databuf_release(&udp->client->pool, plain);
    return NULL;
  }
  /* Only now, with the counter authenticated, may it move the window. */
  if (!doze_counter_window_take(&udp->down_seen, udp->down.counter)) {
    DOZE_LOG_WARN_LIMITED("UDP channel %p dropped a replayed datagram for %s: counter %llu",
                          (void*)udp, direction, (unsigned long long)udp->down.counter);
    doze_databuf_release(&udp->client->pool, plain);
    return NULL;
  }
  plain->kind = DOZE_DATABUF_KIND_DOWNSTREAM;
  plain->len = (size_t)r;
  return plain;
}

static void udp__deliver(doze_client_udp_t* udp, doze_databuf_t* plain) {
  udp->client->ops.udp_downstream(udp->key.token, (const struct sockaddr*)&udp->key.target,
                                  udp->blob, (const uint8_t*)plain->data, plain->len);
  doze_databuf_release(&udp->client->pool, plain);
}

static void udp__forward_downstream(doze_client_udp_t* udp, doze_databuf_t* sealed) {
  doze_databuf_t* plain = udp__open(udp, sealed, "crypto downstream");
  if (plain != NULL) udp__deliver(udp, plain);
}

/* The host learns the reply's addresses before the application can act on the reply. */
static void udp__forward_dns_downstream(doze_client_udp_t* udp, doze_databuf_t* sealed) {
  doze_databuf_t* plain = udp__open(udp, sealed, "crypto dns downstream");
  if (plain == NULL) return;
  doze_dns_walk_reply(udp, (const uint8_t*)plain->data, plain->len, udp->client->ops.dns_record,
                      udp->client->ops.user_data);
  udp__deliver(udp, plain);
}

static void udp__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_client_udp_t* udp = handle->data;
  doze_databuf_t* databuf;

  (void)suggested_size;
  DOZE_ASSERT(udp->recv_databuf == NULL);
  databuf = doze_databuf_acquire(&udp->client->pool);
  if (databuf == NULL) {
    DOZE_LOG_WARN_LIMITED("Couldn't allocate buffer for receiving UDP packet.");
    *buf = uv_buf_init(NULL, 0);
    return;
  }
  databuf->dirty = sizeof(databuf->data); /* until the receive says how much it wrote */
  *buf = uv_buf_init(databuf->data, sizeof(databuf->data));
  udp->recv_databuf = databuf;
}

/* Takes the receive buffer back from the socket. Returns it holding one whole datagram, or null
 * when there is nothing to process (logged where it is a fault, buffer released). */
static doze_databuf_t* udp__take_datagram(doze_client_udp_t* udp, ssize_t nread, unsigned flags) {
  doze_databuf_t* databuf = udp->recv_databuf;

  udp->recv_databuf = NULL;
  if (databuf != NULL) databuf->dirty = nread > 0 ? (size_t)nread : 0;
  if (nread > 0 && databuf == NULL) {
    DOZE_LOG_WARN("No databuf available.");
    return NULL;
  }
  if (nread > 0 && (flags & UV_UDP_PARTIAL)) {
    DOZE_LOG_ERROR_LIMITED("Received truncated UDP packet, dropping.");
  } else if (nread > 0) {
    databuf->kind = DOZE_DATABUF_KIND_DOWNSTREAM;
    databuf->len = (size_t)nread;
    return databuf;
  } else if (nread < 0) {
    DOZE_LOG_WARN_LIMITED("Receiving UDP packet: (%s) %s", uv_err_name((int)nread),
                          uv_strerror((int)nread));
  }
  doze_databuf_release(&udp->client->pool, databuf);
  return NULL;
}

static void udp__recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                         const struct sockaddr* addr, unsigned flags) {
  doze_client_udp_t* udp = handle->data;
  doze_databuf_t* databuf;

  (void)buf;
  (void)addr;
  databuf = udp__take_datagram(udp, nread, flags);
  if (databuf == NULL) return;

  switch (udp->state) {
    case DOZE_CLIENT_UDP_STATE_HANDSHAKE:
      /* The server's answer to the hello: only its arrival matters. Host threads may send on
       * their own once the held datagrams have left. */
      doze_databuf_release(&udp->client->pool, databuf);
      udp__restart_timer(udp, DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS);
      uv_mutex_lock(&udp->client->channels_lock);
      udp->state = DOZE_CLIENT_UDP_STATE_FORWARDING;
      udp__flush_pending(udp);
      uv_mutex_unlock(&udp->client->channels_lock);
      break;
    case DOZE_CLIENT_UDP_STATE_FORWARDING:
      udp__restart_timer(udp, DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS);
      udp__forward_downstream(udp, databuf);
      break;
    default:
      DOZE_LOG_ERROR("Channel in invalid state: %d", udp->state);
      doze_databuf_release(&udp->client->pool, databuf);
  }
}

/* A DNS channel gets no answer to its hello: every datagram is a sealed reply. */
static void udp__dns_recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                             const struct sockaddr* addr, unsigned flags) {
  doze_client_udp_t* udp = handle->data;
  doze_databuf_t* databuf;

  (void)buf;
  (void)addr;
  databuf = udp__take_datagram(udp, nread, flags);
  if (databuf == NULL) return;
  udp__restart_timer(udp, DOZE_CLIENT_UDP_IDLE_TIMEOUT_MS);
  udp__forward_dns_downstream(udp, databuf);
}

/* Serializes the hello for the channel's type into hello_wire; returns the length to send. */
static int udp__build_hello(doze_client_udp_t* udp) {
  uint8_t* wire = udp->hello_wire;

  if (udp->type == DOZE_HELLO_CONNECT) {
    doze_sockaddr_copy(&udp->target, (const struct sockaddr*)&udp->key.target);
    doze_hello_init_target(&udp->hello, udp->credential, &udp->session,
                           (const struct sockaddr*)&udp->target);
    doze_hello_serialize(&udp->hello, wire, sizeof(udp->hello_wire));
    return doze_hello_append_target(&udp->hello, wire, sizeof(udp->hello_wire));
  }
  doze_hello_init(&udp->hello, udp->credential, &udp->session, DOZE_HELLO_DNS);
  doze_hello_serialize(&udp->hello, wire, sizeof(udp->hello_wire));
  return doze_hello_size(&udp->hello, wire, sizeof(udp->hello_wire));
}

int doze_client_udp_init(doze_client_t* client, doze_client_udp_t* udp,
                         const doze_client_datagram_t* first) {
  int r;

  udp->type = first->type;
  udp->client = client;
  doze_sockaddr_copy(&udp->server, (const struct sockaddr*)&first->server);
  memcpy(&udp->key, &first->key, sizeof(udp->key));
  /* An empty context may come as nothing, which memcpy must not be given. */
  if (first->blob_len > 0) memcpy(udp->blob, first->data + first->len, first->blob_len);
  udp->blob_len = first->blob_len;

  r = uv_udp_init(&client->lt.loop, &udp->udp);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_timer_init(&client->lt.loop, &udp->timer);
  DOZE_ASSERT_EQ(r, 0);
  udp->udp.data = udp;
  udp->timer.data = udp;
  doze_queue_init(&udp->pending);
  udp->credential = &client->credential;
  udp->state = DOZE_CLIENT_UDP_STATE_INIT;
  return 0;
}

void doze_client_udp_send_hello(doze_client_udp_t* udp) {
  uv_buf_t buf;
  int len;

  doze_session_keys_init(&udp->session, 1);
  len = udp__build_hello(udp);
  doze_crypto_init(&udp->up, udp->session.key_up);
  doze_crypto_init(&udp->down, udp->session.key_down);
  doze_counter_window_init(&udp->down_seen);

  /* Send before receiving: the send binds the socket for the server's family, where starting to
   * receive on an unbound socket would bind it for IPv4 only and an IPv6 server could not be
   * reached. Held by libuv until it leaves, so that no datagram overtakes it. */
  buf = uv_buf_init((char*)udp->hello_wire, (unsigned int)len);
  if (uv_udp_send(&udp->hello_req, &udp->udp, &buf, 1, (const struct sockaddr*)&udp->server,
                  udp__hello_send_cb) == 0) {
    udp->sends_waiting++;
  }
  uv_udp_recv_start(&udp->udp, udp__alloc_cb,
                    udp->type == DOZE_HELLO_CONNECT ? udp__recv_cb : udp__dns_recv_cb);
  udp__restart_timer(udp, DOZE_CLIENT_UDP_HELLO_TIMEOUT_MS);
  udp->state = DOZE_CLIENT_UDP_STATE_HANDSHAKE;
}

void doze_client_udp_send(doze_client_udp_t* udp, doze_client_datagram_t* datagram) {
  if (udp->state >= DOZE_CLIENT_UDP_STATE_CLOSE_0) {
    /* Its socket is closing; the next datagram after it is gone opens a fresh channel. */
    DOZE_LOG_WARN_LIMITED("UDP channel %p is closing, dropping datagram of %zu bytes.", (void*)udp,
                          datagram->len);
    free(datagram);
    return;
  }
  if (!udp__sends_at_once(udp)) {
    if (udp->pending_count >= DOZE_CLIENT_UDP_PENDING_MAX ||
        udp->client->pending_bytes + udp__datagram_size(datagram) >
            DOZE_CLIENT_UDP_PENDING_BYTES_MAX) {
      DOZE_LOG_WARN_LIMITED(
          "UDP channel %p holds %zu datagrams for its hello, dropping one of %zu "
          "bytes.",
          (void*)udp, udp->pending_count, datagram->len);
      free(datagram);
      return;
    }
    doze_queue_insert_tail(&udp->pending, &datagram->item.link);
    udp->pending_count++;
    udp->client->pending_bytes += udp__datagram_size(datagram);
    return;
  }
  udp__seal_and_send(udp, datagram);
}

int doze_client_udp_send_now(doze_client_udp_t* udp, const void* payload, size_t len) {
  uint8_t sealed[DOZE_CRYPTO_OVERHEAD + sizeof(uint64_t) + UDP_SEND_NOW_MAX];
  uv_os_fd_t fd;
  int r;

  if (len > UDP_SEND_NOW_MAX || !udp__sends_at_once(udp) || udp->sends_waiting > 0) {
    return UV_EAGAIN;
  }
  r = uv_fileno((const uv_handle_t*)&udp->udp, &fd);
  if (r != 0) return r;
  r = doze_crypto_encode(&udp->up, payload, len, sealed, sizeof(sealed));
  if (r < 0) return r;
  if (sendto(fd, sealed, (size_t)r, MSG_DONTWAIT, (const struct sockaddr*)&udp->server,
             (socklen_t)doze_sockaddr_len((const struct sockaddr*)&udp->server)) < 0) {
    return UV_EAGAIN;
  }
  udp->direct_sent_at = uv_hrtime();
  return 0;
}

void doze_client_udp_close(doze_client_udp_t* udp) {
  DOZE_ASSERT_NE(udp->state, DOZE_CLIENT_UDP_STATE_DESTROYED);
  if (udp->state >= DOZE_CLIENT_UDP_STATE_CLOSE_0) return;
  udp->state = DOZE_CLIENT_UDP_STATE_CLOSE_0;
  udp->open_handles = UDP_HANDLES;
  uv_close((uv_handle_t*)&udp->udp, udp__close_cb);
  uv_close((uv_handle_t*)&udp->timer, udp__close_cb);
}
