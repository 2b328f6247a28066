#include "tcp_session.h"

#include <errno.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "address.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/log.h"
#include "egress_source.h"
#include "server_log.h"

#define SESSION_HANDLES 3

static void relay__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
static void relay__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
static void session__maybe_splice(server_tcp_session_t* session);

static const char* session__peer(const server_tcp_session_t* session, char* text, size_t size) {
  return server_address_format((const struct sockaddr*)&session->peer, text, size);
}

static void session__leave_waiting(server_tcp_session_t* session) {
  if (doze_queue_empty(&session->waiting)) return;
  doze_queue_remove(&session->waiting);
  session->server->waiting_count--;
}

static void session__handle_gone(server_tcp_session_t* session) {
  if (--session->open_handles > 0) return;
  doze_queue_remove(&session->link);
  free(session->up);
  free(session->down);
  free(session);
}

static void session__close_cb(uv_handle_t* handle) {
  session__handle_gone(handle->data);
}

static void session__splice_closed_cb(doze_tcp_splice_t* splice) {
  session__handle_gone(splice->data);
}

/* What went through, for a lab user: one greppable line per relayed connection. */
static void session__log_relay(const server_tcp_session_t* session) {
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  char target[SERVER_ADDRESS_TEXT_SIZE];

  SERVER_LOG_RELAY(
      session->server->config.quiet, "relay tcp from=%s to=%s up=%llu down=%llu ms=%llu",
      session__peer(session, peer, sizeof(peer)),
      server_address_format((const struct sockaddr*)&session->target_addr, target, sizeof(target)),
      (unsigned long long)session->bytes_up, (unsigned long long)session->bytes_down,
      (unsigned long long)(uv_now(&session->server->loop) - session->accepted_ms));
}

/* Takes whatever the peer sent and we did not read yet, so that closing sends FIN, never the
 * reset that unread bytes would cause. */
static void session__drain(server_tcp_session_t* session) {
  char scratch[4096];
  uv_os_fd_t fd;

  if (uv_fileno((const uv_handle_t*)&session->client, &fd) != 0) return;
  while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
  }
}

/* A refused or silent connection's end, the same for every cause. */
static void session__refuse(server_tcp_session_t* session) {
  session__drain(session);
  server_tcp_session_close(session);
}

static void session__timer_cb(uv_timer_t* timer) {
  server_tcp_session_t* session = timer->data;
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  if (session->state == SERVER_TCP_SESSION_DISCARDING) {
    session__refuse(session);
    return;
  }
  DOZE_LOG_WARN_LIMITED("Connection from %s timed out %s",
                        session__peer(session, peer, sizeof(peer)),
                        session->state == SERVER_TCP_SESSION_HELLO ? "waiting for its hello"
                                                                   : "connecting to its target");
  if (session->state == SERVER_TCP_SESSION_HELLO) {
    session__refuse(session);
  } else {
    server_tcp_session_close(session);
  }
}

/* The side a chunk read on `stream` is written to, its buffer, and its byte count. */
static uv_stream_t* relay__peer_of(server_tcp_session_t* session, uv_stream_t* stream,
                                   doze_databuf_t** databuf, uint64_t** counter) {
  if (stream == (uv_stream_t*)&session->client) {
    *databuf = session->up;
    *counter = &session->bytes_up;
    return (uv_stream_t*)&session->target;
  }
  *databuf = session->down;
  *counter = &session->bytes_down;
  return (uv_stream_t*)&session->client;
}

static void relay__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_databuf_t* databuf;
  uint64_t* counter;
  (void)suggested_size;
  relay__peer_of(handle->data, (uv_stream_t*)handle, &databuf, &counter);
  *buf = uv_buf_init(databuf->data, sizeof(databuf->data));
}

static void relay__write_cb(uv_write_t* req, int status) {
  server_tcp_session_t* session = req->handle->data;
  uv_stream_t* src;
  int r;

  session->writes_pending--;
  if (session->state != SERVER_TCP_SESSION_RELAYING) return;
  if (status < 0) {
    DOZE_LOG_WARN_LIMITED("Session %p write failed: (%s) %s", (void*)session, uv_err_name(status),
                          uv_strerror(status));
    server_tcp_session_close(session);
    return;
  }
  src = req->handle == (uv_stream_t*)&session->target ? (uv_stream_t*)&session->client
                                                      : (uv_stream_t*)&session->target;
  r = uv_read_start(src, relay__alloc_cb, relay__read_cb);
  if (r != 0) {
    server_tcp_session_close(session);
    return;
  }
  /* A transfer held back by a slow reader has chunks on their way most of the time: the moment
   * the last one is written is its chance to change over. */
  session__maybe_splice(session);
}

static void session__splice_end_cb(doze_tcp_splice_t* splice, int status) {
  server_tcp_session_t* session = splice->data;

  /* A reset or a vanished reader is the peers' own business; anything else is worth a line. */
  if (status < 0 && status != UV_ECONNRESET && status != UV_EPIPE) {
    DOZE_LOG_WARN_LIMITED("Session %p relay failed: (%s) %s", (void*)session, uv_err_name(status),
                          uv_strerror(status));
  }
  server_tcp_session_close(session);
}

/* A session that has moved this much is taken for a bulk transfer and goes on through kernel
 * pipes; short ones never pay for the pipes' descriptors and set-up. It changes over only while
 * both sides read and no chunk is on its way, so that no byte can overtake another; where it
 * cannot, it goes on as it was. */
static void session__maybe_splice(server_tcp_session_t* session) {
  uv_stream_t* client = (uv_stream_t*)&session->client;
  uv_stream_t* target = (uv_stream_t*)&session->target;
  int r;

  if (session->splice_tried || session->writes_pending > 0 ||
      session->bytes_up + session->bytes_down < DOZE_TCP_SPLICE_AFTER_BYTES) {
    return;
  }
  session->splice_tried = 1;
  session->open_handles++;
  session->splice.data = session;
  uv_read_stop(client);
  uv_read_stop(target);
  r = doze_tcp_splice_start(&session->splice, &session->server->loop, &session->client,
                            &session->target, &session->bytes_up, &session->bytes_down,
                            session__splice_end_cb);
  if (r == 0) {
    session->state = SERVER_TCP_SESSION_SPLICING;
    return;
  }
  DOZE_LOG_WARN_LIMITED("Session %p goes on through buffers: (%s) %s", (void*)session,
                        uv_err_name(r), uv_strerror(r));
  r = uv_read_start(client, relay__alloc_cb, relay__read_cb);
  if (r == 0) r = uv_read_start(target, relay__alloc_cb, relay__read_cb);
  if (r != 0) server_tcp_session_close(session);
}

static void relay__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  server_tcp_session_t* session = stream->data;
  doze_databuf_t* databuf;
  uint64_t* counter;
  uv_stream_t* dst;
  uv_buf_t out;
  int r;
  (void)buf;

  if (nread == 0) return;
  if (nread < 0) {
    if (nread != UV_EOF && nread != UV_ECONNRESET) {
      DOZE_LOG_WARN_LIMITED("Session %p read failed: (%s) %s", (void*)session,
                            uv_err_name((int)nread), uv_strerror((int)nread));
    }
    server_tcp_session_close(session);
    return;
  }

  dst = relay__peer_of(session, stream, &databuf, &counter);
  databuf->len = (size_t)nread;
  *counter += (uint64_t)nread;
  out = uv_buf_init(databuf->data, (unsigned int)nread);
  /* While the other side takes each chunk whole, the buffer is free again at once and reading
   * goes on; only a chunk it cannot take yet pauses this side until its write completes. A
   * failed attempt is left to the write, which reports it as every write failure is. */
  r = uv_try_write(dst, &out, 1);
  if (r == (int)nread) {
    session__maybe_splice(session);
    return;
  }
  if (r > 0) {
    out.base += r;
    out.len -= (size_t)r;
  }
  uv_read_stop(stream);
  r = uv_write(&databuf->req.write, dst, &out, 1, relay__write_cb);
  if (r != 0) {
    DOZE_LOG_WARN_LIMITED("Session %p write failed: (%s) %s", (void*)session, uv_err_name(r),
                          uv_strerror(r));
    server_tcp_session_close(session);
    return;
  }
  session->writes_pending++;
}

static void reply__write_cb(uv_write_t* req, int status) {
  server_tcp_session_t* session = req->data;

  if (session->state == SERVER_TCP_SESSION_CLOSING) return;
  /* A target the policy refuses ends the session as one that cannot be reached does: right after
   * the reply. */
  if (status < 0 || session->target_refused) server_tcp_session_close(session);
}

/* The reply goes out as soon as the hello opened, not once the target is reached: the client
 * waits a second for it, and a target may take longer to answer a connection. What the client
 * sends meanwhile waits in the socket until relaying starts. Writes on one stream leave in order,
 * so target bytes relayed later follow the reply. */
static int session__reply(server_tcp_session_t* session) {
  uv_buf_t reply = uv_buf_init((char*)DOZE_HELLO_REPLY, DOZE_HELLO_REPLY_SIZE);

  session->reply_req.data = session;
  return uv_write(&session->reply_req, (uv_stream_t*)&session->client, &reply, 1, reply__write_cb);
}

static int session__start_relay(server_tcp_session_t* session) {
  int r;

  session->up = malloc(sizeof(*session->up));
  session->down = malloc(sizeof(*session->down));
  if (session->up == NULL || session->down == NULL) return UV_ENOMEM;
  session->state = SERVER_TCP_SESSION_RELAYING;
  r = uv_read_start((uv_stream_t*)&session->client, relay__alloc_cb, relay__read_cb);
  if (r == 0) r = uv_read_start((uv_stream_t*)&session->target, relay__alloc_cb, relay__read_cb);
  return r;
}

static void target__connect_cb(uv_connect_t* req, int status) {
  server_tcp_session_t* session = req->data;
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  if (session->state != SERVER_TCP_SESSION_CONNECTING) return;
  uv_timer_stop(&session->timer);
  session->active_ms = uv_now(&session->server->loop);
  if (status == 0) status = session__start_relay(session);
  if (status < 0) {
    DOZE_LOG_WARN_LIMITED("Connection from %s: cannot reach its target: (%s) %s",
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

static void discard__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  server_tcp_session_t* session = handle->data;
  (void)suggested_size;
  /* The hello area is of no further use: reads land there and are forgotten. */
  *buf = uv_buf_init((char*)session->hello_wire, sizeof(session->hello_wire));
}

static void discard__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  (void)buf;
  /* An end or error of the peer changes nothing: the time limit alone ends the session. */
  if (nread < 0) uv_read_stop(stream);
}

/* A refused hello: keep reading and dropping until the time limit runs out. */
static void session__discard(server_tcp_session_t* session) {
  session->state = SERVER_TCP_SESSION_DISCARDING;
  uv_read_stop((uv_stream_t*)&session->client);
  if (uv_read_start((uv_stream_t*)&session->client, discard__alloc_cb, discard__read_cb) != 0) {
    session__refuse(session);
  }
}

static int session__target_permitted(const server_tcp_session_t* session) {
  const struct sockaddr* target = (const struct sockaddr*)&session->target_addr;
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  char text[SERVER_ADDRESS_TEXT_SIZE];

  if (server_egress_policy_permits(&session->server->config.egress, target)) return 1;
  DOZE_LOG_WARN_LIMITED("Connection from %s: target %s refused by the egress policy",
                        session__peer(session, peer, sizeof(peer)),
                        server_address_format(target, text, sizeof(text)));
  return 0;
}

/* Whether the session block's padding is all zero: a client that pads so sends the same hello
 * for every connection to a target, which must not be taken for a replay. Ours pads at random. */
static int session__hello_is_fixed(const server_tcp_session_t* session) {
  uint8_t plain[DOZE_HELLO_SESSION_BLOCK_SIZE];
  doze_crypto_t ctx;
  int len;
  int i;

  doze_crypto_init(&ctx, session->server->credential.key);
  len = doze_crypto_decode(&ctx, session->hello_wire + DOZE_HELLO_SESSION_OFFSET,
                           DOZE_HELLO_SESSION_BLOCK_SIZE, plain, sizeof(plain));
  for (i = 1; i < len; i++) {
    if (plain[i] != 0) return 0;
  }
  return 1;
}

/* A hello seen within the replay window was captured and sent again: a prober learns nothing
 * from it. Any other is remembered. */
static int session__hello_replayed(server_tcp_session_t* session) {
  server_t* server = session->server;
  uint64_t now = uv_now(&server->loop);

  if (session__hello_is_fixed(session)) return 0;
  if (server_replay_cache_seen(&server->greetings, session->hello_wire, session->hello_len, now)) {
    return 1;
  }
  if (server_replay_cache_add(&server->greetings, session->hello_wire, session->hello_len, now) !=
      0) {
    DOZE_LOG_WARN_LIMITED("Too many greetings lately: one is not remembered against replays");
  }
  return 0;
}

static void session__connect_target(server_tcp_session_t* session) {
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  int r;

  r = session__open_hello(session, &session->target_addr);
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED("Connection from %s: hello rejected: %s",
                          session__peer(session, peer, sizeof(peer)), vevi_strerror(r));
    session__discard(session);
    return;
  }
  if (session__hello_replayed(session)) {
    DOZE_LOG_WARN_LIMITED("Connection from %s: hello replayed, refused",
                          session__peer(session, peer, sizeof(peer)));
    session__discard(session);
    return;
  }

  uv_read_stop((uv_stream_t*)&session->client);
  uv_timer_stop(&session->timer);
  session__leave_waiting(session);
  session->state = SERVER_TCP_SESSION_CONNECTING;
  session->connect_req.data = session;
  session->target_refused = !session__target_permitted(session);
  r = session__reply(session);
  if (r == 0 && session->target_refused) return;
  if (r == 0) {
    r = server_egress_source_bind_tcp(&session->target, (const struct sockaddr*)&session->local,
                                      (const struct sockaddr*)&session->target_addr);
  }
  if (r == 0) {
    r = uv_tcp_connect(&session->connect_req, &session->target,
                       (const struct sockaddr*)&session->target_addr, target__connect_cb);
  }
  if (r != 0) {
    DOZE_LOG_WARN_LIMITED("Connection from %s: cannot reach its target: (%s) %s",
                          session__peer(session, peer, sizeof(peer)), uv_err_name(r),
                          uv_strerror(r));
    server_tcp_session_close(session);
    return;
  }
  uv_timer_start(&session->timer, session__timer_cb, session->server->config.connect_timeout_ms, 0);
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
    DOZE_LOG_WARN_LIMITED("Connection from %s ended before its hello: (%s) %s",
                          session__peer(session, peer, sizeof(peer)), uv_err_name((int)nread),
                          uv_strerror((int)nread));
    /* A peer that only stopped sending still sees when we close: the time limit decides, as for
     * every refusal. A reset leaves nobody to see anything. */
    if (nread == UV_EOF) {
      session__discard(session);
    } else {
      server_tcp_session_close(session);
    }
    return;
  }

  session->hello_len += (size_t)nread;
  if (session->hello_wire[0] != DOZE_HELLO_CONNECT) {
    DOZE_LOG_WARN_LIMITED("Connection from %s: hello of type %d refused on TCP",
                          session__peer(session, peer, sizeof(peer)), session->hello_wire[0]);
    session__discard(session);
    return;
  }
  if (session->hello_len < sizeof(session->hello_wire)) return;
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

/* The hello time limit with up to a quarter more at random. */
static uint64_t session__hello_deadline(const server_config_t* config) {
  uint32_t jitter_range = (uint32_t)(config->hello_timeout_ms / 4) + 1;
  return config->hello_timeout_ms + randombytes_uniform(jitter_range);
}

static int session__start(server_tcp_session_t* session) {
  int r;

  uv_tcp_nodelay(&session->client, 1);
  uv_tcp_nodelay(&session->target, 1);
  session->accepted_ms = uv_now(&session->server->loop);
  session->active_ms = session->accepted_ms;
  r = uv_timer_start(&session->timer, session__timer_cb,
                     session__hello_deadline(&session->server->config), 0);
  if (r != 0) return r;
  return uv_read_start((uv_stream_t*)&session->client, hello__alloc_cb, hello__read_cb);
}

/* Makes room for one more session waiting for its hello: the oldest waiting one goes. */
static void session__evict_oldest_waiting(server_t* server) {
  server_tcp_session_t* oldest;

  if (server->waiting_count < server->config.hello_sessions_max) return;
  oldest = DOZE_CONTAINER_OF(doze_queue_head(&server->waiting), server_tcp_session_t, waiting);
  DOZE_LOG_WARN_LIMITED("%d connections wait for their hello, closing the oldest",
                        server->waiting_count);
  session__refuse(oldest);
}

/* When the session last moved a byte, as far as looking now tells: a session whose counts moved
 * since the last look was active now. One that never relayed counts from its accept or its
 * target's answer. */
static uint64_t session__active_ms(server_tcp_session_t* session, uint64_t now) {
  uint64_t moved = session->bytes_up + session->bytes_down;

  if (moved != session->moved_seen) {
    session->moved_seen = moved;
    session->active_ms = now;
  }
  return session->active_ms;
}

/* The open session, other than `except`, that has gone longest without moving a byte; of
 * `holder` only, when it is not null. */
static server_tcp_session_t* session__idlest(server_t* server, const server_client_t* holder,
                                             const server_tcp_session_t* except) {
  uint64_t now = uv_now(&server->loop);
  server_tcp_session_t* idlest = NULL;
  uint64_t idlest_ms = 0;
  doze_queue_t* q;

  for (q = doze_queue_head(&server->sessions); q != &server->sessions; q = q->next) {
    server_tcp_session_t* session = DOZE_CONTAINER_OF(q, server_tcp_session_t, link);
    uint64_t active_ms;
    if (session == except || session->state == SERVER_TCP_SESSION_CLOSING) continue;
    if (holder != NULL && session->holder != holder) continue;
    active_ms = session__active_ms(session, now);
    if (idlest == NULL || active_ms < idlest_ms) {
      idlest = session;
      idlest_ms = active_ms;
    }
  }
  return idlest;
}

/* Keeps the new `session` within its client's cap and the cap on all: rather than turn a new
 * client away, the idlest session goes (of that client, when it is the client that is over). */
static void session__make_room(server_tcp_session_t* session) {
  server_t* server = session->server;
  const server_client_t* holder = NULL;
  server_tcp_session_t* idlest;
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  if (session->holder->count > server->config.sessions_per_client_max) {
    holder = session->holder;
    DOZE_LOG_WARN_LIMITED("%s holds %d TCP sessions, closing its idlest",
                          session__peer(session, peer, sizeof(peer)), holder->count - 1);
  } else if (server->session_count > server->config.sessions_max) {
    DOZE_LOG_WARN_LIMITED("%d TCP sessions open, closing the idlest", server->config.sessions_max);
  } else {
    return;
  }
  idlest = session__idlest(server, holder, session);
  if (idlest == NULL) return;
  if (idlest->state == SERVER_TCP_SESSION_HELLO || idlest->state == SERVER_TCP_SESSION_DISCARDING) {
    session__refuse(idlest);
  } else {
    server_tcp_session_close(idlest);
  }
}

/* Takes the pending connection and counts it for its client. Returns 0 or a libuv code. */
static int session__take_connection(server_tcp_session_t* session, uv_stream_t* listener) {
  int namelen = sizeof(session->peer);
  int r;

  r = uv_accept(listener, (uv_stream_t*)&session->client);
  if (r != 0) return r;
  r = uv_tcp_getpeername(&session->client, (struct sockaddr*)&session->peer, &namelen);
  if (r != 0) return r;
  session->holder =
      server_client_counts_take(&session->server->clients, (const struct sockaddr*)&session->peer);
  return session->holder != NULL ? 0 : UV_ENOMEM;
}

void server_tcp_session_accept(server_t* server, uv_stream_t* listener) {
  server_tcp_session_t* session;
  int r;

  session = calloc(1, sizeof(*session));
  if (session == NULL) {
    DOZE_LOG_ERROR_LIMITED("Cannot allocate memory for a TCP session");
    return;
  }
  session->server = server;
  session->local = ((server_listener_t*)listener->data)->addr;
  session->state = SERVER_TCP_SESSION_HELLO;
  doze_queue_insert_tail(&server->sessions, &session->link);
  server->session_count++;
  doze_queue_init(&session->waiting);
  session__init_handles(session, &server->loop);

  r = session__take_connection(session, listener);
  if (r == 0) {
    session__make_room(session);
    session__evict_oldest_waiting(server);
    doze_queue_insert_tail(&server->waiting, &session->waiting);
    server->waiting_count++;
    r = session__start(session);
  }
  if (r != 0) {
    DOZE_LOG_ERROR_LIMITED("Cannot accept connection: (%s) %s", uv_err_name(r), uv_strerror(r));
    server_tcp_session_close(session);
  }
}

void server_tcp_session_close(server_tcp_session_t* session) {
  if (session->state == SERVER_TCP_SESSION_CLOSING) return;
  if (session->state == SERVER_TCP_SESSION_RELAYING ||
      session->state == SERVER_TCP_SESSION_SPLICING) {
    session__log_relay(session);
  }
  session__leave_waiting(session);
  session->state = SERVER_TCP_SESSION_CLOSING;
  session->server->session_count--;
  if (session->holder != NULL)
    server_client_counts_give_back(&session->server->clients, session->holder);
  /* The relay's polls watch the sockets: they go before the handles close the descriptors. */
  if (session->splice_tried) doze_tcp_splice_close(&session->splice, session__splice_closed_cb);
  uv_close((uv_handle_t*)&session->client, session__close_cb);
  uv_close((uv_handle_t*)&session->target, session__close_cb);
  uv_close((uv_handle_t*)&session->timer, session__close_cb);
}
