#include "tunnel/client/client_conn.h"

#include <stdlib.h>
#include <string.h>

#include "doze/log.h"
#include "doze/sockaddr.h"
#include "tunnel/client/client_internal.h"
#include "tunnel/testing/doze/testing.h"

#define CONN_HANDLES 3

static void upstream__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
static void upstream__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

static int conn__is_closing(const doze_client_conn_t* conn) {
  return conn->state >= DOZE_CLIENT_CONN_STATE_CLOSE_0;
}

/* The settings record leaves the connection as soon as the connect attempt is decided. */
static void conn__drop_settings(doze_client_conn_t* conn) {
  free(conn->settings);
  conn->settings = NULL;
}

static void conn__timer_cb(uv_timer_t* timer) {
  doze_client_conn_t* conn = timer->data;

  if (conn->hello_sent) {
    DOZE_LOG_WARN_LIMITED("Connection %p: the server did not answer the hello", (void*)conn);
  }
  doze_client_conn_close(conn);
}

static void conn__handle_gone(doze_client_conn_t* conn) {
  DOZE_ASSERT(conn != NULL);
  DOZE_ASSERT(conn->state >= DOZE_CLIENT_CONN_STATE_CLOSE_0);
  if (--conn->open_handles > 0) return;

  conn->state = DOZE_CLIENT_CONN_STATE_DESTROYED;
  free(conn->settings);
  doze_databuf_release(&conn->client->pool, conn->upstream.databuf);
  doze__client_conn_gone(conn->client, conn);
}

static void conn__close_cb(uv_handle_t* handle) {
  conn__handle_gone(handle->data);
}

static void conn__relay_closed_cb(doze_tcp_relay_t* relay) {
  conn__handle_gone(relay->data);
}

/* A pooled buffer for one read, or null (logged) when none can be had. */
static doze_databuf_t* conn__acquire_buffer(doze_client_conn_t* conn) {
  doze_databuf_t* databuf = doze_databuf_acquire(&conn->client->pool);

  if (databuf == NULL) {
    DOZE_LOG_WARN("Connection %p couldn't allocate buffer for receiving data.", (void*)conn);
    return NULL;
  }
  databuf->kind = DOZE_DATABUF_KIND_NEW;
  databuf->dirty = sizeof(databuf->data); /* until the read says how much it wrote */
  return databuf;
}

static doze_databuf_t* conn__relay_acquire_cb(doze_tcp_relay_t* relay) {
  return conn__acquire_buffer(relay->data);
}

static void conn__relay_release_cb(doze_tcp_relay_t* relay, doze_databuf_t* buf) {
  doze_client_conn_t* conn = relay->data;
  doze_databuf_release(&conn->client->pool, buf);
}

static void upstream__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_client_conn_t* conn = handle->data;
  (void)suggested_size;
  DOZE_ASSERT(conn->upstream.databuf == NULL);
  conn->upstream.databuf = conn__acquire_buffer(conn);
  *buf = conn->upstream.databuf == NULL
             ? uv_buf_init(NULL, 0)
             : uv_buf_init(conn->upstream.databuf->data, sizeof(conn->upstream.databuf->data));
}

/* Takes the server read's buffer back, with the `nread` bytes (negative: none) it holds. */
static doze_databuf_t* upstream__take_buffer(doze_client_conn_t* conn, ssize_t nread) {
  doze_databuf_t* databuf = conn->upstream.databuf;
  conn->upstream.databuf = NULL;
  if (databuf != NULL) databuf->dirty = nread > 0 ? (size_t)nread : 0;
  return databuf;
}

/* The lines for a side that failed, the same whichever way the bytes were relayed. The relay's
 * side 0 is the application's, side 1 the server's. */
static void conn__log_write_failed(doze_client_conn_t* conn, int side, int status) {
  int kind = side == 1 ? DOZE_DATABUF_KIND_UPSTREAM : DOZE_DATABUF_KIND_DOWNSTREAM;
  size_t queued = uv_stream_get_write_queue_size(side == 1 ? (uv_stream_t*)&conn->upstream.tcp
                                                           : (uv_stream_t*)&conn->local);

  if (status == UV_ECANCELED) return;
  DOZE_LOG_WARN("Connection %p write %d operation failed: %zu %d %s", (void*)conn, kind, queued,
                status, uv_strerror(status));
}

static void conn__log_read_failed(doze_client_conn_t* conn, int side, int status) {
  if (side == 0 && status != UV_EOF && status != UV_ECONNRESET) {
    DOZE_LOG_WARN("Connection %p read error: %d %s", (void*)conn, status, uv_strerror(status));
  } else if (side == 1 && status != UV_EOF) {
    DOZE_LOG_WARN("Connection %p upstream read error: %d %s", (void*)conn, status,
                  uv_strerror(status));
  }
}

static void conn__log_relay_failed(doze_client_conn_t* conn, const doze_tcp_relay_t* relay,
                                   int status) {
  switch (relay->failed_op) {
    case DOZE_TCP_RELAY_READ:
      conn__log_read_failed(conn, relay->failed_side, status);
      break;
    case DOZE_TCP_RELAY_WRITE:
      conn__log_write_failed(conn, relay->failed_side, status);
      break;
    case DOZE_TCP_RELAY_QUEUE:
      DOZE_LOG_WARN("Connection %p error forwarding data %s: %d %s", (void*)conn,
                    relay->failed_side == 1 ? "upstream" : "downstream", status,
                    uv_strerror(status));
      break;
    case DOZE_TCP_RELAY_IDLE:
      DOZE_LOG_WARN_LIMITED("Connection %p: nothing relayed for %llu s, closing", (void*)conn,
                            (unsigned long long)(relay->idle_timeout_ms / 1000));
      break;
    default: /* an application or server that closed both ways at once: its own business */
      break;
  }
}

static void conn__relay_end_cb(doze_tcp_relay_t* relay, int status) {
  doze_client_conn_t* conn = relay->data;

  if (status < 0) conn__log_relay_failed(conn, relay, status);
  doze_client_conn_close(conn);
}

static void conn__relay_fallback_cb(doze_tcp_relay_t* relay, int status) {
  DOZE_LOG_WARN_LIMITED("Connection %p goes on through buffers: %d %s", relay->data, status,
                        uv_strerror(status));
}

/* How many leading bytes of `data` continue our server's reply, which has `left` bytes to go:
 * all of them when they match it, else 0 (what follows a foreign reply is the target's). */
static size_t conn__reply_prefix(const char* data, size_t len, size_t left) {
  const char* rest = &DOZE_HELLO_REPLY[DOZE_HELLO_REPLY_SIZE - left];
  size_t n = len < left ? len : left;
  return memcmp(data, rest, n) == 0 ? n : 0;
}

/* A server read after a split reply of ours: drops what continues it. */
static size_t conn__reply_rest_cb(doze_tcp_relay_t* relay, int side, const char* data, size_t len) {
  doze_client_conn_t* conn = relay->data;
  size_t ours;

  if (side != 1) return 0;
  ours = conn__reply_prefix(data, len, conn->reply_left);
  conn->reply_left = ours == 0 ? 0 : conn->reply_left - ours;
  if (conn->reply_left == 0) relay->inspect = NULL;
  return ours;
}

/* The server's reply answers the hello: only now is the application's side read, so that nothing
 * it sent is forwarded before the server accepted us. */
static int conn__complete_handshake(doze_client_conn_t* conn) {
  int r;

  uv_timer_stop(&conn->timer);
  conn->state = DOZE_CLIENT_CONN_STATE_FORWARDING;
  conn->relay.data = conn;
  conn->relay.acquire = conn__relay_acquire_cb;
  conn->relay.release = conn__relay_release_cb;
  conn->relay.fallback_cb = conn__relay_fallback_cb;
  conn->relay.inspect = conn->reply_left > 0 ? conn__reply_rest_cb : NULL;
  r = doze_tcp_relay_start(&conn->relay, &conn->client->lt.loop, &conn->local, &conn->upstream.tcp,
                           conn__relay_end_cb);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p read error: %d %s", (void*)conn, r, uv_strerror(r));
    doze_client_conn_close(conn);
  }
  return r;
}

/* The server's first read answers the hello. A location server may answer with anything, and the
 * whole first read is its answer; ours answers with DOZE_HELLO_REPLY only, so when the read
 * begins with it, exactly those bytes are dropped and the target's bytes that shared the read are
 * forwarded. A read that holds only the start of our reply leaves the rest to drop from the
 * next reads, as long as they continue it. */
static void conn__take_reply(doze_client_conn_t* conn, doze_databuf_t* databuf, size_t nread) {
  size_t ours = conn__reply_prefix(databuf->data, nread, DOZE_HELLO_REPLY_SIZE);

  conn->reply_left = ours == 0 ? 0 : DOZE_HELLO_REPLY_SIZE - ours;
  if (conn__complete_handshake(conn) != 0 || ours == 0 || ours == nread) {
    doze_databuf_release(&conn->client->pool, databuf);
    return;
  }
  memmove(databuf->data, databuf->data + ours, nread - ours);
  databuf->len = nread - ours;
  doze_tcp_relay_forward(&conn->relay, 1, databuf);
}

/* Reads the server's side until its first bytes answer the hello; the relay reads it after. */
static void upstream__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  doze_client_conn_t* conn = stream->data;
  doze_databuf_t* databuf = upstream__take_buffer(conn, nread);
  (void)buf;

  if (nread < 0) {
    DOZE_LOG_WARN_LIMITED("Connection %p: the server ended before answering the hello: %s",
                          (void*)conn, uv_strerror((int)nread));
    doze_databuf_release(&conn->client->pool, databuf);
    doze_client_conn_close(conn);
    return;
  }
  if (databuf == NULL) {
    DOZE_LOG_WARN("Connection %p no databuf available.", (void*)conn);
    return;
  }
  if (nread == 0) {
    doze_databuf_release(&conn->client->pool, databuf);
    return;
  }
  if (conn->state != DOZE_CLIENT_CONN_STATE_AUTHENTICATING) {
    DOZE_LOG_ERROR("Connection in invalid state: %d", conn->state);
    doze_databuf_release(&conn->client->pool, databuf);
    return;
  }
  conn__take_reply(conn, databuf, (size_t)nread);
}

static void hello__write_cb(uv_write_t* req, int status) {
  doze_client_conn_t* conn = req->data;
  int r;

  /* A write that finished just before close began still reports here; there is nothing to do. */
  if (conn__is_closing(conn)) return;
  if (status < 0) {
    DOZE_LOG_WARN("Connection %p authentication failed", (void*)conn);
    doze_client_conn_close(conn);
    return;
  }
  conn->state = DOZE_CLIENT_CONN_STATE_AUTHENTICATING;
  r = uv_read_start((uv_stream_t*)&conn->upstream.tcp, upstream__alloc_cb, upstream__read_cb);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p upstream read error: %d %s", (void*)conn, r, uv_strerror(r));
    doze_client_conn_close(conn);
  }
}

/* Builds the 297-byte type-2 hello naming the target into hello_wire. Returns its length or a
 * negative library code. */
static int conn__build_hello(doze_client_conn_t* conn) {
  int r;

  r = doze_session_keys_init(&conn->session, 0);
  if (r < 0) return r;
  r = doze_hello_init_target(&conn->hello, conn->credential, &conn->session,
                             (const struct sockaddr*)&conn->target);
  if (r < 0) return r;
  r = doze_hello_serialize(&conn->hello, conn->hello_wire, sizeof(conn->hello_wire));
  if (r < 0) return r;
  return doze_hello_append_target(&conn->hello, conn->hello_wire, sizeof(conn->hello_wire));
}

static void conn__send_hello(doze_client_conn_t* conn) {
  uv_buf_t buf;
  int len;
  int r;

  len = conn__build_hello(conn);
  if (len < 0) {
    DOZE_LOG_WARN("Connection %p authentication failed", (void*)conn);
    doze_client_conn_close(conn);
    return;
  }
  buf = uv_buf_init((char*)conn->hello_wire, (unsigned int)len);
  conn->hello_sent = 1;
  conn->hello_req.data = conn;
  r = uv_write(&conn->hello_req, (uv_stream_t*)&conn->upstream.tcp, &buf, 1, hello__write_cb);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p authentication failed", (void*)conn);
    doze_client_conn_close(conn);
    return;
  }
  uv_timer_start(&conn->timer, conn__timer_cb, DOZE_CLIENT_CONN_HELLO_TIMEOUT_MS, 0);
}

static void upstream__connect_cb(uv_connect_t* req, int status) {
  doze_client_conn_t* conn = req->data;

  DOZE_ASSERT(conn->settings != NULL);
  if (status < 0) {
    /* Cancelled means we are closing already (time-out or stop), which needs no second line. */
    if (status != UV_ECANCELED) DOZE_LOG_WARN("Connection %p failed", (void*)conn);
    doze_client_conn_close(conn);
  } else {
    doze_sockaddr_copy(&conn->target, (const struct sockaddr*)&conn->settings->target);
    conn__send_hello(conn);
  }
  conn__drop_settings(conn);
}

void doze_client_conn_apply_settings(doze_client_conn_t* conn,
                                     doze_client_conn_settings_t* settings) {
  int r;

  DOZE_ASSERT(conn != NULL);
  DOZE_ASSERT(settings != NULL);
  if (conn->answered) {
    DOZE_LOG_WARN("Connection %p: settings handed back twice, the second is dropped", (void*)conn);
    free(settings);
    return;
  }
  conn->answered = 1;
  conn->settings = settings;

  if (settings->target.ss_family == 0) {
    DOZE_LOG_WARN("Connection %p could not find target, closing", (void*)conn);
    conn__drop_settings(conn);
    doze_client_conn_close(conn);
    return;
  }

  conn->upstream.connect_req.data = conn;
  r = uv_tcp_connect(&conn->upstream.connect_req, &conn->upstream.tcp,
                     (const struct sockaddr*)&settings->server, upstream__connect_cb);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p failed to connect", (void*)conn);
    conn__drop_settings(conn);
    doze_client_conn_close(conn);
    return;
  }
  uv_timer_start(&conn->timer, conn__timer_cb, DOZE_CLIENT_CONN_CONNECT_TIMEOUT_MS, 0);
}

int doze_client_conn_init(doze_client_conn_t* conn, doze_client_t* client) {
  uv_loop_t* loop = &client->lt.loop;
  int r;

  conn->client = client;
  r = uv_tcp_init(loop, &conn->local);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_tcp_nodelay(&conn->local, 1);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_tcp_init(loop, &conn->upstream.tcp);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_tcp_nodelay(&conn->upstream.tcp, 1);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_timer_init(loop, &conn->timer);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_tcp_keepalive(&conn->upstream.tcp, 1, DOZE_CLIENT_CONN_KEEPALIVE_S);
  DOZE_ASSERT_EQ(r, 0);

  conn->local.data = conn;
  conn->upstream.tcp.data = conn;
  conn->timer.data = conn;
  doze_queue_init(&conn->link);
  conn->credential = &client->credential;
  conn->state = DOZE_CLIENT_CONN_STATE_INIT;
  conn->upstream.databuf = NULL;
  return 0;
}

int doze_client_conn_start(doze_client_conn_t* conn) {
  DOZE_ASSERT_EQ(conn->state, DOZE_CLIENT_CONN_STATE_INIT);
  conn->state = DOZE_CLIENT_CONN_STATE_CONNECTING;
  return 0;
}

void doze_client_conn_close(doze_client_conn_t* conn) {
  int relaying;

  DOZE_ASSERT_NE(conn->state, DOZE_CLIENT_CONN_STATE_DESTROYED);
  if (conn__is_closing(conn)) return;

  if (conn->client->ops.conn_closed != NULL) conn->client->ops.conn_closed(NULL, conn);
  doze__client_conn_closing(conn->client, conn);
  relaying = conn->state == DOZE_CLIENT_CONN_STATE_FORWARDING;
  conn->state = DOZE_CLIENT_CONN_STATE_CLOSE_0;
  conn->open_handles = CONN_HANDLES + relaying;
  /* The relay gives the sockets back before they close. */
  if (relaying) doze_tcp_relay_close(&conn->relay, conn__relay_closed_cb);
  uv_close((uv_handle_t*)&conn->local, conn__close_cb);
  uv_close((uv_handle_t*)&conn->upstream.tcp, conn__close_cb);
  uv_close((uv_handle_t*)&conn->timer, conn__close_cb);
}

int doze_client_conn_getsockname(const doze_client_conn_t* conn, struct sockaddr* name,
                                 int* namelen) {
  return uv_tcp_getsockname(&conn->local, name, namelen);
}

int doze_client_conn_closing(const doze_client_conn_t* conn) {
  return conn__is_closing(conn);
}
