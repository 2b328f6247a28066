#include "client/client_conn.h"

#include <stdlib.h>
#include <string.h>

#include "common/log.h"
#include "common/sockaddr.h"

static void conn__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
static void conn__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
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
  doze_client_conn_close(timer->data);
}

static void conn__close_cb(uv_handle_t* handle) {
  doze_client_conn_t* conn = handle->data;

  DOZE_ASSERT(conn != NULL);
  DOZE_ASSERT(conn->state >= DOZE_CLIENT_CONN_STATE_CLOSE_0);
  conn->state++;
  if (conn->state != DOZE_CLIENT_CONN_STATE_DESTROYED) return;

  doze_queue_remove(&conn->link);
  /* A record handed over after close began never reached settings__async_cb. */
  free(__atomic_load_n(&conn->settings, __ATOMIC_ACQUIRE));
  doze_databuf_release(conn->databuf);
  doze_databuf_release(conn->upstream.databuf);
  free(conn);
}

/* Offers one pooled buffer and remembers it in `slot` until the read callback takes it. */
static void conn__offer_buffer(doze_client_conn_t* conn, doze_databuf_t** slot, uv_buf_t* buf) {
  doze_databuf_t* databuf = doze_databuf_acquire();

  if (databuf == NULL) {
    DOZE_LOG_WARN("Connection %p couldn't allocate buffer for receiving data.", (void*)conn);
    *buf = uv_buf_init(NULL, 0);
    return;
  }
  databuf->kind = DOZE_DATABUF_KIND_NEW;
  *slot = databuf;
  *buf = uv_buf_init(databuf->data, sizeof(databuf->data));
}

static doze_databuf_t* conn__take_buffer(doze_databuf_t** slot) {
  doze_databuf_t* databuf = *slot;
  *slot = NULL;
  return databuf;
}

static void conn__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_client_conn_t* conn = handle->data;
  (void)suggested_size;
  DOZE_ASSERT(conn->databuf == NULL);
  conn__offer_buffer(conn, &conn->databuf, buf);
}

static void upstream__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_client_conn_t* conn = handle->data;
  (void)suggested_size;
  DOZE_ASSERT(conn->upstream.databuf == NULL);
  conn__offer_buffer(conn, &conn->upstream.databuf, buf);
}

static size_t conn__upstream_queue(const doze_client_conn_t* conn) {
  return uv_stream_get_write_queue_size((const uv_stream_t*)&conn->upstream.tcp);
}

static size_t conn__local_queue(const doze_client_conn_t* conn) {
  return uv_stream_get_write_queue_size((const uv_stream_t*)&conn->local);
}

static void payload__write_cb(uv_write_t* req, int status) {
  doze_databuf_t* databuf = DOZE_CONTAINER_OF(req, doze_databuf_t, req.write);
  doze_client_conn_t* conn = req->handle->data;
  int kind = databuf->kind;

  if (status < 0) {
    if (status != UV_ECANCELED) {
      DOZE_LOG_WARN("Connection %p write %d operation failed: %zu %d %s", (void*)conn, kind,
                    uv_stream_get_write_queue_size(req->handle), status, uv_strerror(status));
    }
    doze_databuf_release(databuf);
    doze_client_conn_close(conn);
    return;
  }
  doze_databuf_release(databuf);

  /* Completions still arrive while the handles close, and while a side that ended is flushed;
   * neither may be read again. */
  if (conn->state != DOZE_CLIENT_CONN_STATE_FORWARDING || conn->shutdown_req.handle != NULL) {
    return;
  }
  if (kind == DOZE_DATABUF_KIND_UPSTREAM &&
      conn__upstream_queue(conn) < DOZE_CLIENT_CONN_UPSTREAM_HIGH_WATER) {
    (void)uv_read_start((uv_stream_t*)&conn->local, conn__alloc_cb, conn__read_cb);
  } else if (kind == DOZE_DATABUF_KIND_DOWNSTREAM &&
             conn__local_queue(conn) < DOZE_CLIENT_CONN_UPSTREAM_HIGH_WATER) {
    (void)uv_read_start((uv_stream_t*)&conn->upstream.tcp, upstream__alloc_cb, upstream__read_cb);
  }
}

/* Writes one chunk to `dst`, pausing `src` first while `dst` has more than the high-water mark
 * queued, so that a slow reader on one side cannot make us buffer without limit. */
static int conn__forward(doze_databuf_t* databuf, uv_stream_t* src, uv_stream_t* dst) {
  uv_buf_t buf = uv_buf_init(databuf->data, (unsigned int)databuf->len);

  if (uv_stream_get_write_queue_size(dst) > DOZE_CLIENT_CONN_UPSTREAM_HIGH_WATER) {
    uv_read_stop(src);
  }
  return uv_write(&databuf->req.write, dst, &buf, 1, payload__write_cb);
}

static void conn__forward_upstream(doze_client_conn_t* conn, doze_databuf_t* databuf) {
  int r = conn__forward(databuf, (uv_stream_t*)&conn->local, (uv_stream_t*)&conn->upstream.tcp);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p error forwarding data upstream: %d %s", (void*)conn, r,
                  uv_strerror(r));
    doze_databuf_release(databuf);
  }
}

static void conn__forward_downstream(doze_client_conn_t* conn, doze_databuf_t* databuf) {
  int r = conn__forward(databuf, (uv_stream_t*)&conn->upstream.tcp, (uv_stream_t*)&conn->local);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p error forwarding data downstream: %d %s", (void*)conn, r,
                  uv_strerror(r));
    doze_databuf_release(databuf);
  }
}

static void conn__shutdown_cb(uv_shutdown_t* req, int status) {
  (void)status;
  doze_client_conn_close(req->data);
}

/* One side ended: closing at once would drop what is still queued towards the other side, so
 * that side is shut down behind its queued writes and the connection closes when it is done. */
static void conn__end(doze_client_conn_t* conn, uv_stream_t* ended, uv_stream_t* other) {
  if (conn->state != DOZE_CLIENT_CONN_STATE_FORWARDING || conn->shutdown_req.handle != NULL) {
    doze_client_conn_close(conn);
    return;
  }
  uv_read_stop(ended);
  conn->shutdown_req.data = conn;
  if (uv_shutdown(&conn->shutdown_req, other, conn__shutdown_cb) != 0) {
    doze_client_conn_close(conn);
  }
}

static void conn__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  doze_client_conn_t* conn = stream->data;
  doze_databuf_t* databuf;
  (void)buf;

  if (nread < 0) {
    if (nread != UV_EOF && nread != UV_ECONNRESET) {
      DOZE_LOG_WARN("Connection %p read error: %zd %s", (void*)conn, nread,
                    uv_strerror((int)nread));
    }
    doze_databuf_release(conn__take_buffer(&conn->databuf));
    if (nread == UV_EOF) {
      conn__end(conn, stream, (uv_stream_t*)&conn->upstream.tcp);
    } else {
      doze_client_conn_close(conn);
    }
    return;
  }
  if (conn->databuf == NULL) {
    DOZE_LOG_WARN("Connection %p no databuf available.", (void*)conn);
    return;
  }
  databuf = conn__take_buffer(&conn->databuf);
  /* Zero bytes means the socket had nothing after all; it is not data to forward. */
  if (nread == 0 || conn->state != DOZE_CLIENT_CONN_STATE_FORWARDING) {
    doze_databuf_release(databuf);
    return;
  }
  databuf->kind = DOZE_DATABUF_KIND_UPSTREAM;
  databuf->len = (size_t)nread;
  conn__forward_upstream(conn, databuf);
}

/* The server's reply answers the hello: only now is the application's side read, so that nothing
 * it sent is forwarded before the server accepted us. */
static void conn__complete_handshake(doze_client_conn_t* conn) {
  int r;

  uv_timer_stop(&conn->timer);
  conn->state = DOZE_CLIENT_CONN_STATE_FORWARDING;
  r = uv_read_start((uv_stream_t*)&conn->local, conn__alloc_cb, conn__read_cb);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p read error: %d %s", (void*)conn, r, uv_strerror(r));
    doze_client_conn_close(conn);
  }
}

/* Drops what is left of the server's reply from a read of `nread` bytes; what follows the reply
 * in the same read is the target's and is forwarded. */
static void conn__take_reply(doze_client_conn_t* conn, doze_databuf_t* databuf, size_t nread) {
  size_t dropped = nread < conn->reply_left ? nread : conn->reply_left;

  conn->reply_left -= dropped;
  if (conn->reply_left == 0) conn__complete_handshake(conn);
  if (dropped == nread || conn->state != DOZE_CLIENT_CONN_STATE_FORWARDING) {
    doze_databuf_release(databuf);
    return;
  }
  memmove(databuf->data, databuf->data + dropped, nread - dropped);
  databuf->kind = DOZE_DATABUF_KIND_DOWNSTREAM;
  databuf->len = nread - dropped;
  conn__forward_downstream(conn, databuf);
}

static void upstream__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  doze_client_conn_t* conn = stream->data;
  doze_databuf_t* databuf;
  (void)buf;

  if (nread < 0) {
    if (nread != UV_EOF) {
      DOZE_LOG_WARN("Connection %p upstream read error: %zd %s", (void*)conn, nread,
                    uv_strerror((int)nread));
    }
    doze_databuf_release(conn__take_buffer(&conn->upstream.databuf));
    if (nread == UV_EOF) {
      conn__end(conn, stream, (uv_stream_t*)&conn->local);
    } else {
      doze_client_conn_close(conn);
    }
    return;
  }
  if (conn->upstream.databuf == NULL) {
    DOZE_LOG_WARN("Connection %p no databuf available.", (void*)conn);
    return;
  }
  databuf = conn__take_buffer(&conn->upstream.databuf);
  if (nread == 0) {
    doze_databuf_release(databuf);
    return;
  }

  switch (conn->state) {
    case DOZE_CLIENT_CONN_STATE_AUTHENTICATING:
      conn__take_reply(conn, databuf, (size_t)nread);
      break;
    case DOZE_CLIENT_CONN_STATE_FORWARDING:
      databuf->kind = DOZE_DATABUF_KIND_DOWNSTREAM;
      databuf->len = (size_t)nread;
      conn__forward_downstream(conn, databuf);
      break;
    default:
      DOZE_LOG_ERROR("Connection in invalid state: %d", conn->state);
      doze_databuf_release(databuf);
      break;
  }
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
 * negative vevi code. */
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
  conn->reply_left = DOZE_HELLO_REPLY_SIZE;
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

static void settings__async_cb(uv_async_t* handle) {
  doze_client_conn_t* conn = handle->data;
  doze_client_conn_settings_t* settings;
  int r;

  DOZE_ASSERT(conn != NULL);
  settings = __atomic_load_n(&conn->settings, __ATOMIC_ACQUIRE);
  DOZE_ASSERT(settings != NULL);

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

int doze_client_conn_init(doze_client_conn_t* conn, uv_loop_t* loop,
                          const doze_credential_t* credential,
                          doze_client_conn_closed_cb on_closing) {
  int r;

  conn->on_closing = on_closing;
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
  r = uv_async_init(loop, &conn->settings_async, settings__async_cb);
  DOZE_ASSERT_EQ(r, 0);

  conn->local.data = conn;
  conn->upstream.tcp.data = conn;
  conn->timer.data = conn;
  conn->settings_async.data = conn;
  doze_queue_init(&conn->link);
  conn->credential = credential;
  conn->state = DOZE_CLIENT_CONN_STATE_INIT;
  conn->databuf = NULL;
  conn->upstream.databuf = NULL;
  return 0;
}

int doze_client_conn_start(doze_client_conn_t* conn) {
  DOZE_ASSERT_EQ(conn->state, DOZE_CLIENT_CONN_STATE_INIT);
  conn->state = DOZE_CLIENT_CONN_STATE_CONNECTING;
  return 0;
}

int doze_client_conn_set_settings(doze_client_conn_t* conn, doze_client_conn_settings_t* settings) {
  /* The async wake-up does not order memory in a way every checker sees; the release store
   * publishes the host's writes to the record. */
  __atomic_store_n(&conn->settings, settings, __ATOMIC_RELEASE);
  return uv_async_send(&conn->settings_async);
}

void doze_client_conn_close(doze_client_conn_t* conn) {
  DOZE_ASSERT_NE(conn->state, DOZE_CLIENT_CONN_STATE_DESTROYED);
  if (conn__is_closing(conn)) return;

  if (conn->on_closing != NULL) conn->on_closing(NULL, conn);
  conn->state = DOZE_CLIENT_CONN_STATE_CLOSE_0;
  uv_close((uv_handle_t*)&conn->local, conn__close_cb);
  uv_close((uv_handle_t*)&conn->upstream.tcp, conn__close_cb);
  uv_close((uv_handle_t*)&conn->timer, conn__close_cb);
  uv_close((uv_handle_t*)&conn->settings_async, conn__close_cb);
}
