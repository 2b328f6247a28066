#include "client/client_conn.h"

#include <stdlib.h>
#include <string.h>

#include "client/client_internal.h"
#include "common/log.h"
#include "common/sockaddr.h"

#define CONN_HANDLES 3

static void conn__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
static void conn__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
static void upstream__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
static void upstream__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
static void conn__maybe_splice(doze_client_conn_t* conn);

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
  doze_databuf_release(conn->databuf);
  doze_databuf_release(conn->upstream.databuf);
  doze__client_conn_gone(conn->client, conn);
}

static void conn__close_cb(uv_handle_t* handle) {
  conn__handle_gone(handle->data);
}

static void conn__splice_closed_cb(doze_tcp_splice_t* splice) {
  conn__handle_gone(splice->data);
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
  databuf->dirty = sizeof(databuf->data); /* until the read says how much it wrote */
  *slot = databuf;
  *buf = uv_buf_init(databuf->data, sizeof(databuf->data));
}

/* Takes the buffer a read of `nread` bytes (negative: none) went into back from `slot`. */
static doze_databuf_t* conn__take_buffer(doze_databuf_t** slot, ssize_t nread) {
  doze_databuf_t* databuf = *slot;
  *slot = NULL;
  if (databuf != NULL) databuf->dirty = nread > 0 ? (size_t)nread : 0;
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

/* The lines for a side that failed, the same whichever way the bytes were relayed. */
static void conn__log_write_failed(doze_client_conn_t* conn, int kind, size_t queued, int status) {
  if (status == UV_ECANCELED) return;
  DOZE_LOG_WARN("Connection %p write %d operation failed: %zu %d %s", (void*)conn, kind, queued,
                status, uv_strerror(status));
}

static void conn__log_read_failed(doze_client_conn_t* conn, ssize_t nread) {
  if (nread == UV_EOF || nread == UV_ECONNRESET) return;
  DOZE_LOG_WARN("Connection %p read error: %zd %s", (void*)conn, nread, uv_strerror((int)nread));
}

static void upstream__log_read_failed(doze_client_conn_t* conn, ssize_t nread) {
  if (nread == UV_EOF) return;
  DOZE_LOG_WARN("Connection %p upstream read error: %zd %s", (void*)conn, nread,
                uv_strerror((int)nread));
}

static void payload__write_cb(uv_write_t* req, int status) {
  doze_databuf_t* databuf = DOZE_CONTAINER_OF(req, doze_databuf_t, req.write);
  doze_client_conn_t* conn = req->handle->data;
  int kind = databuf->kind;

  conn->writes_pending--;
  if (status < 0) {
    conn__log_write_failed(conn, kind, uv_stream_get_write_queue_size(req->handle), status);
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
  /* A transfer held back by a slow reader has chunks on their way most of the time: the moment
   * the last one is written is its chance to change over. */
  conn__maybe_splice(conn);
}

/* Writes one chunk to `dst`, pausing `src` first while `dst` has more than the high-water mark
 * queued, so that a slow reader on one side cannot make us buffer without limit. A chunk the
 * socket takes whole at once frees its buffer for the next read while it is still in the cache;
 * the rest becomes a queued write, whose callback also reports a failed attempt. */
static int conn__forward(doze_client_conn_t* conn, doze_databuf_t* databuf, uv_stream_t* src,
                         uv_stream_t* dst) {
  uv_buf_t buf = uv_buf_init(databuf->data, (unsigned int)databuf->len);
  int r;

  r = uv_try_write(dst, &buf, 1);
  if (r == (int)buf.len) {
    doze_databuf_release(databuf);
    conn__maybe_splice(conn);
    return 0;
  }
  if (r > 0) {
    buf.base += r;
    buf.len -= (size_t)r;
  }
  if (uv_stream_get_write_queue_size(dst) > DOZE_CLIENT_CONN_UPSTREAM_HIGH_WATER) {
    uv_read_stop(src);
  }
  r = uv_write(&databuf->req.write, dst, &buf, 1, payload__write_cb);
  if (r == 0) conn->writes_pending++;
  return r;
}

static void conn__forward_upstream(doze_client_conn_t* conn, doze_databuf_t* databuf) {
  int r;

  conn->bytes_up += databuf->len;
  r = conn__forward(conn, databuf, (uv_stream_t*)&conn->local, (uv_stream_t*)&conn->upstream.tcp);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p error forwarding data upstream: %d %s", (void*)conn, r,
                  uv_strerror(r));
    doze_databuf_release(databuf);
  }
}

static void conn__forward_downstream(doze_client_conn_t* conn, doze_databuf_t* databuf) {
  int r;

  conn->bytes_down += databuf->len;
  r = conn__forward(conn, databuf, (uv_stream_t*)&conn->upstream.tcp, (uv_stream_t*)&conn->local);
  if (r != 0) {
    DOZE_LOG_WARN("Connection %p error forwarding data downstream: %d %s", (void*)conn, r,
                  uv_strerror(r));
    doze_databuf_release(databuf);
  }
}

/* Side 0 of the relay is the application's, side 1 the server's. */
static void conn__splice_end_cb(doze_tcp_splice_t* splice, int status) {
  doze_client_conn_t* conn = splice->data;

  if (status < 0 && splice->failed_writing) {
    conn__log_write_failed(
        conn, splice->failed_side == 1 ? DOZE_DATABUF_KIND_UPSTREAM : DOZE_DATABUF_KIND_DOWNSTREAM,
        0, status);
  } else if (status < 0 && splice->failed_side == 0) {
    conn__log_read_failed(conn, status);
  } else if (status < 0) {
    upstream__log_read_failed(conn, status);
  }
  /* One side ended and all it sent was passed on: nothing is queued towards the other side, so
   * closing ends it as the shutdown behind the queued writes would. */
  doze_client_conn_close(conn);
}

/* A connection that has moved DOZE_TCP_SPLICE_AFTER_BYTES is taken for a bulk transfer and goes
 * on through kernel pipes. It changes over only while both sides read and no chunk is on its
 * way, so that no byte can overtake another; where it cannot, it goes on as it was. */
static void conn__maybe_splice(doze_client_conn_t* conn) {
  uv_stream_t* local = (uv_stream_t*)&conn->local;
  uv_stream_t* upstream = (uv_stream_t*)&conn->upstream.tcp;
  int r;

  if (conn->splice_tried || conn->writes_pending > 0 ||
      conn->state != DOZE_CLIENT_CONN_STATE_FORWARDING || conn->shutdown_req.handle != NULL ||
      conn->reply_left > 0 || conn->bytes_up + conn->bytes_down < DOZE_TCP_SPLICE_AFTER_BYTES) {
    return;
  }
  conn->splice_tried = 1;
  conn->splice.data = conn;
  uv_read_stop(local);
  uv_read_stop(upstream);
  r = doze_tcp_splice_start(&conn->splice, &conn->client->lt.loop, &conn->local,
                            &conn->upstream.tcp, &conn->bytes_up, &conn->bytes_down,
                            conn__splice_end_cb);
  if (r == 0) return;
  DOZE_LOG_WARN_LIMITED("Connection %p goes on through buffers: %d %s", (void*)conn, r,
                        uv_strerror(r));
  r = uv_read_start(local, conn__alloc_cb, conn__read_cb);
  if (r == 0) r = uv_read_start(upstream, upstream__alloc_cb, upstream__read_cb);
  if (r != 0) doze_client_conn_close(conn);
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
    conn__log_read_failed(conn, nread);
    doze_databuf_release(conn__take_buffer(&conn->databuf, nread));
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
  databuf = conn__take_buffer(&conn->databuf, nread);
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

/* How many leading bytes of `data` continue our server's reply, which has `left` bytes to go:
 * all of them when they match it, else 0 (what follows a foreign reply is the target's). */
static size_t conn__reply_prefix(const char* data, size_t len, size_t left) {
  const char* rest = &DOZE_HELLO_REPLY[DOZE_HELLO_REPLY_SIZE - left];
  size_t n = len < left ? len : left;
  return memcmp(data, rest, n) == 0 ? n : 0;
}

/* Forwards the bytes of a server read from `offset` on, or releases the buffer when none. */
static void conn__forward_from(doze_client_conn_t* conn, doze_databuf_t* databuf, size_t nread,
                               size_t offset) {
  if (offset == nread || conn->state != DOZE_CLIENT_CONN_STATE_FORWARDING) {
    doze_databuf_release(databuf);
    return;
  }
  if (offset > 0) memmove(databuf->data, databuf->data + offset, nread - offset);
  databuf->kind = DOZE_DATABUF_KIND_DOWNSTREAM;
  databuf->len = nread - offset;
  conn__forward_downstream(conn, databuf);
}

/* The server's first read answers the hello. A location server may answer with anything, and the
 * whole first read is its answer; ours answers with DOZE_HELLO_REPLY only, so when the read
 * begins with it, exactly those bytes are dropped and the target's bytes that shared the read are
 * forwarded. A read that holds only the start of our reply leaves the rest to drop from the
 * next reads, as long as they continue it. */
static void conn__take_reply(doze_client_conn_t* conn, doze_databuf_t* databuf, size_t nread) {
  size_t ours = conn__reply_prefix(databuf->data, nread, DOZE_HELLO_REPLY_SIZE);

  conn__complete_handshake(conn);
  if (ours == 0) {
    doze_databuf_release(databuf);
    return;
  }
  conn->reply_left = DOZE_HELLO_REPLY_SIZE - ours;
  conn__forward_from(conn, databuf, nread, ours);
}

/* A read after a split reply of ours: drops what continues it. */
static void conn__take_reply_rest(doze_client_conn_t* conn, doze_databuf_t* databuf, size_t nread) {
  size_t ours = conn__reply_prefix(databuf->data, nread, conn->reply_left);

  conn->reply_left = ours == 0 ? 0 : conn->reply_left - ours;
  conn__forward_from(conn, databuf, nread, ours);
}

static void upstream__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  doze_client_conn_t* conn = stream->data;
  doze_databuf_t* databuf;
  (void)buf;

  if (nread < 0) {
    if (conn->state == DOZE_CLIENT_CONN_STATE_AUTHENTICATING) {
      DOZE_LOG_WARN_LIMITED("Connection %p: the server ended before answering the hello: %s",
                            (void*)conn, uv_strerror((int)nread));
    } else {
      upstream__log_read_failed(conn, nread);
    }
    doze_databuf_release(conn__take_buffer(&conn->upstream.databuf, nread));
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
  databuf = conn__take_buffer(&conn->upstream.databuf, nread);
  if (nread == 0) {
    doze_databuf_release(databuf);
    return;
  }

  switch (conn->state) {
    case DOZE_CLIENT_CONN_STATE_AUTHENTICATING:
      conn__take_reply(conn, databuf, (size_t)nread);
      break;
    case DOZE_CLIENT_CONN_STATE_FORWARDING:
      if (conn->reply_left > 0) {
        conn__take_reply_rest(conn, databuf, (size_t)nread);
        break;
      }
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
  conn->databuf = NULL;
  conn->upstream.databuf = NULL;
  return 0;
}

int doze_client_conn_start(doze_client_conn_t* conn) {
  DOZE_ASSERT_EQ(conn->state, DOZE_CLIENT_CONN_STATE_INIT);
  conn->state = DOZE_CLIENT_CONN_STATE_CONNECTING;
  return 0;
}

void doze_client_conn_close(doze_client_conn_t* conn) {
  DOZE_ASSERT_NE(conn->state, DOZE_CLIENT_CONN_STATE_DESTROYED);
  if (conn__is_closing(conn)) return;

  if (conn->client->ops.conn_closed != NULL) conn->client->ops.conn_closed(NULL, conn);
  doze__client_conn_closing(conn->client, conn);
  conn->state = DOZE_CLIENT_CONN_STATE_CLOSE_0;
  conn->open_handles = CONN_HANDLES + (conn->splice_tried ? 1 : 0);
  /* The relay's polls watch the sockets: they go before the handles close the descriptors. */
  if (conn->splice_tried) doze_tcp_splice_close(&conn->splice, conn__splice_closed_cb);
  uv_close((uv_handle_t*)&conn->local, conn__close_cb);
  uv_close((uv_handle_t*)&conn->upstream.tcp, conn__close_cb);
  uv_close((uv_handle_t*)&conn->timer, conn__close_cb);
}
