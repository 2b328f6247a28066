#include "tcp_session.h"

#include <stdlib.h>
#include <string.h>

#include "address.h"
#include "common/errors.h"
#include "common/log.h"

#define SESSION_HANDLES 3

static void relay__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
static void relay__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

static const char* session__peer(const server_tcp_session_t* session, char* text, size_t size) {
  return server_address_format((const struct sockaddr*)&session->peer, text, size);
}

static void session__close_cb(uv_handle_t* handle) {
  server_tcp_session_t* session = handle->data;

  if (--session->open_handles > 0) return;
  doze_queue_remove(&session->link);
  free(session);
}

static void session__timer_cb(uv_timer_t* timer) {
  server_tcp_session_t* session = timer->data;
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  DOZE_LOG_WARN("Connection from %s timed out %s", session__peer(session, peer, sizeof(peer)),
                session->state == SERVER_TCP_SESSION_HELLO ? "waiting for its hello"
                                                           : "connecting to its target");
  server_tcp_session_close(session);
}

/* The side a chunk read on `stream` is written to, and the buffer it was read into. */
static uv_stream_t* relay__peer_of(server_tcp_session_t* session, uv_stream_t* stream,
                                   doze_databuf_t** databuf) {
  if (stream == (uv_stream_t*)&session->client) {
    *databuf = &session->up;
    return (uv_stream_t*)&session->target;
  }
  *databuf = &session->down;
  return (uv_stream_t*)&session->client;
}

static void relay__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_databuf_t* databuf;
  (void)suggested_size;
  relay__peer_of(handle->data, (uv_stream_t*)handle, &databuf);
  *buf = uv_buf_init(databuf->data, sizeof(databuf->data));
}

static void relay__write_cb(uv_write_t* req, int status) {
  server_tcp_session_t* session = req->handle->data;
  uv_stream_t* src;
  int r;

  if (session->state != SERVER_TCP_SESSION_RELAYING) return;
  if (status < 0) {
    DOZE_LOG_WARN("Session %p write failed: (%s) %s", (void*)session, uv_err_name(status),
                  uv_strerror(status));
    server_tcp_session_close(session);
    return;
  }
  src = req->handle == (uv_stream_t*)&session->target ? (uv_stream_t*)&session->client
                                                      : (uv_stream_t*)&session->target;
  r = uv_read_start(src, relay__alloc_cb, relay__read_cb);
  if (r != 0) server_tcp_session_close(session);
}

static void relay__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  server_tcp_session_t* session = stream->data;
  doze_databuf_t* databuf;
  uv_stream_t* dst;
  uv_buf_t out;
  int r;
  (void)buf;

  if (nread == 0) return;
  if (nread < 0) {
    if (nread != UV_EOF && nread != UV_ECONNRESET) {
      DOZE_LOG_WARN("Session %p read failed: (%s) %s", (void*)session, uv_err_name((int)nread),
                    uv_strerror((int)nread));
    }
    server_tcp_session_close(session);
    return;
  }

  dst = relay__peer_of(session, stream, &databuf);
  databuf->len = (size_t)nread;
  out = uv_buf_init(databuf->data, (unsigned int)nread);
  uv_read_stop(stream);
  r = uv_write(&databuf->req.write, dst, &out, 1, relay__write_cb);
  if (r != 0) {
    DOZE_LOG_WARN("Session %p write failed: (%s) %s", (void*)session, uv_err_name(r),
                  uv_strerror(r));
    server_tcp_session_close(session);
  }
}

static void reply__write_cb(uv_write_t* req, int status) {
  server_tcp_session_t* session = req->data;

  if (session->state == SERVER_TCP_SESSION_RELAYING && status < 0) {
    server_tcp_session_close(session);
  }
}

/* Writes on one stream leave in order, so target bytes relayed from now on follow the reply. */
static int session__start_relay(server_tcp_session_t* session) {
  uv_buf_t reply = uv_buf_init((char*)DOZE_HELLO_REPLY, DOZE_HELLO_REPLY_SIZE);
  int r;

  session->state = SERVER_TCP_SESSION_RELAYING;
  session->reply_req.data = session;
  r = uv_write(&session->reply_req, (uv_stream_t*)&session->client, &reply, 1, reply__write_cb);
  if (r == 0) r = uv_read_start((uv_stream_t*)&session->client, relay__alloc_cb, relay__read_cb);
  if (r == 0) r = uv_read_start((uv_stream_t*)&session->target, relay__alloc_cb, relay__read_cb);
  return r;
}

static void target__connect_cb(uv_connect_t* req, int status) {
  server_tcp_session_t* session = req->data;
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  if (session->state != SERVER_TCP_SESSION_CONNECTING) return;
  uv_timer_stop(&session->timer);
  if (status == 0) status = session__start_relay(session);
  if (status < 0) {
    DOZE_LOG_WARN("Connection from %s: cannot reach its target: (%s) %s",
                  session__peer(session, peer, sizeof(peer)), uv_err_name(status),
                  uv_strerror(status));
    server_tcp_session_close(session);
  }
}

/* Opens both sealed blocks of the complete hello; the target lands in `target`. Returns 0 or
 * the vevi code of the first step that failed. */
static int session__open_hello(server_tcp_session_t* session, struct sockaddr_storage* target) {
  doze_hello_t hello;
  doze_session_keys_t keys;
  const uint8_t* key = session->server->credential.key;
  int r;

  r = doze_hello_parse(session->hello_wire, session->hello_len, &hello);
  if (r < 0) return r;
  r = doze_hello_open_session(&hello, key, &keys);
  if (r < 0) return r;
  return doze_hello_open_target(&hello, key, target);
}

static void session__connect_target(server_tcp_session_t* session) {
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  struct sockaddr_storage target;
  int r;

  r = session__open_hello(session, &target);
  if (r < 0) {
    DOZE_LOG_WARN("Connection from %s: hello rejected: %s",
                  session__peer(session, peer, sizeof(peer)), vevi_strerror(r));
    server_tcp_session_close(session);
    return;
  }

  session->state = SERVER_TCP_SESSION_CONNECTING;
  session->connect_req.data = session;
  r = uv_tcp_connect(&session->connect_req, &session->target, (const struct sockaddr*)&target,
                     target__connect_cb);
  if (r != 0) {
    DOZE_LOG_WARN("Connection from %s: cannot reach its target: (%s) %s",
                  session__peer(session, peer, sizeof(peer)), uv_err_name(r), uv_strerror(r));
    server_tcp_session_close(session);
    return;
  }
  uv_timer_start(&session->timer, session__timer_cb, SERVER_CONNECT_TIMEOUT_MS, 0);
}

/* Offers exactly the bytes the hello still lacks, so that nothing after it is read early. */
static void hello__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  server_tcp_session_t* session = handle->data;
  (void)suggested_size;
  *buf = uv_buf_init((char*)session->hello_wire + session->hello_len,
                     (unsigned int)(sizeof(session->hello_wire) - session->hello_len));
}

static void hello__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  server_tcp_session_t* session = stream->data;
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  (void)buf;

  if (nread == 0) return;
  if (nread < 0) {
    DOZE_LOG_WARN("Connection from %s ended before its hello: (%s) %s",
                  session__peer(session, peer, sizeof(peer)), uv_err_name((int)nread),
                  uv_strerror((int)nread));
    server_tcp_session_close(session);
    return;
  }

  session->hello_len += (size_t)nread;
  /* The type comes first: another type is refused at once instead of at the time limit. */
  if (session->hello_wire[0] != DOZE_HELLO_CONNECT) {
    DOZE_LOG_WARN("Connection from %s: hello of type %d refused on TCP",
                  session__peer(session, peer, sizeof(peer)), session->hello_wire[0]);
    server_tcp_session_close(session);
    return;
  }
  if (session->hello_len < sizeof(session->hello_wire)) return;

  uv_read_stop(stream);
  uv_timer_stop(&session->timer);
  session__connect_target(session);
}

/* Initialising handles cannot fail on a running loop, as for the client's connections. */
static void session__init_handles(server_tcp_session_t* session, uv_loop_t* loop) {
  int r;

  r = uv_tcp_init(loop, &session->client);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_tcp_init(loop, &session->target);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_timer_init(loop, &session->timer);
  DOZE_ASSERT_EQ(r, 0);
  session->client.data = session;
  session->target.data = session;
  session->timer.data = session;
  session->open_handles = SESSION_HANDLES;
}

static int session__start(server_tcp_session_t* session, uv_stream_t* listener) {
  int namelen = sizeof(session->peer);
  int r;

  r = uv_accept(listener, (uv_stream_t*)&session->client);
  if (r != 0) return r;
  uv_tcp_nodelay(&session->client, 1);
  uv_tcp_nodelay(&session->target, 1);
  uv_tcp_getpeername(&session->client, (struct sockaddr*)&session->peer, &namelen);
  r = uv_timer_start(&session->timer, session__timer_cb, session->server->config.hello_timeout_ms,
                     0);
  if (r != 0) return r;
  return uv_read_start((uv_stream_t*)&session->client, hello__alloc_cb, hello__read_cb);
}

void server_tcp_session_accept(server_t* server, uv_stream_t* listener) {
  server_tcp_session_t* session;
  int r;

  session = calloc(1, sizeof(*session));
  if (session == NULL) {
    DOZE_LOG_ERROR("Cannot allocate memory for a TCP session");
    return;
  }
  session->server = server;
  session->state = SERVER_TCP_SESSION_HELLO;
  doze_queue_insert_tail(&server->sessions, &session->link);

  session__init_handles(session, &server->loop);
  r = session__start(session, listener);
  if (r != 0) {
    DOZE_LOG_ERROR("Cannot accept connection: (%s) %s", uv_err_name(r), uv_strerror(r));
    server_tcp_session_close(session);
  }
}

void server_tcp_session_close(server_tcp_session_t* session) {
  if (session->state == SERVER_TCP_SESSION_CLOSING) return;
  session->state = SERVER_TCP_SESSION_CLOSING;
  uv_close((uv_handle_t*)&session->client, session__close_cb);
  uv_close((uv_handle_t*)&session->target, session__close_cb);
  uv_close((uv_handle_t*)&session->timer, session__close_cb);
}
