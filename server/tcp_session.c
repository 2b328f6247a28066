#include "server/tcp_session.h"

#include <errno.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "doze/crypto.h"
#include "doze/errors.h"
#include "doze/log.h"
#include "server/address.h"
#include "server/egress_source.h"
#include "server/hello_padding.h"
#include "server/server_log.h"

#define SESSION_HANDLES 3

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
  free(session);
}

static void session__close_cb(uv_handle_t* handle) {
  session__handle_gone(handle->data);
}

static void session__relay_closed_cb(doze_tcp_relay_t* relay) {
  session__handle_gone(relay->data);
}

/* What went through, for a lab user: one greppable line per relayed connection. */
static void session__log_relay(const server_tcp_session_t* session) {
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  char target[SERVER_ADDRESS_TEXT_SIZE];

  SERVER_LOG_RELAY(
      session->server->config.quiet, "relay tcp from=%s to=%s up=%llu down=%llu ms=%llu",
      session__peer(session, peer, sizeof(peer)),
      server_address_format((const struct sockaddr*)&session->target_addr, target, sizeof(target)),
      (unsigned long long)session->relay.directions[0].moved,
      (unsigned long long)session->relay.directions[1].moved,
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
                        session->state == SERVER_TCP_SESSION_CONNECTING ? "connecting to its target"
                                                                        : "waiting for its hello");
  if (session->state == SERVER_TCP_SESSION_CONNECTING) {
    server_tcp_session_close(session);
    return;
  }
  server_stats_count(&session->server->stats, SERVER_STAT_GREETING_TIMEOUT);
  session__refuse(session);
}

static doze_databuf_t* session__relay_acquire_cb(doze_tcp_relay_t* relay) {
  server_tcp_session_t* session = relay->data;
  return doze_databuf_acquire(&session->server->pool);
}

static void session__relay_release_cb(doze_tcp_relay_t* relay, doze_databuf_t* buf) {
  server_tcp_session_t* session = relay->data;
  doze_databuf_release(&session->server->pool, buf);
}

static void session__relay_end_cb(doze_tcp_relay_t* relay, int status) {
  server_tcp_session_t* session = relay->data;
  const char* what = relay->failed_op == DOZE_TCP_RELAY_READ ? "read" : "write";

  /* A reset, a vanished reader or a peer that closed both ways is the peers' own business;
   * anything else is worth a line. */
  if (relay->failed_op == DOZE_TCP_RELAY_IDLE) {
    DOZE_LOG_WARN_LIMITED("Session %p: nothing relayed for %llu s, closing", (void*)session,
                          (unsigned long long)(relay->idle_timeout_ms / 1000));
  } else if (status < 0 && relay->failed_op != DOZE_TCP_RELAY_CLOSED && status != UV_ECONNRESET &&
             status != UV_EPIPE) {
    DOZE_LOG_WARN_LIMITED("Session %p %s failed: (%s) %s", (void*)session, what,
                          uv_err_name(status), uv_strerror(status));
  }
  server_tcp_session_close(session);
}

static void session__relay_fallback_cb(doze_tcp_relay_t* relay, int status) {
  DOZE_LOG_WARN_LIMITED("Session %p goes on through buffers: (%s) %s", relay->data,
                        uv_err_name(status), uv_strerror(status));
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
  session->state = SERVER_TCP_SESSION_RELAYING;
  session->open_handles++;
  session->relay.data = session;
  session->relay.acquire = session__relay_acquire_cb;
  session->relay.release = session__relay_release_cb;
  session->relay.fallback_cb = session__relay_fallback_cb;
  return doze_tcp_relay_start(&session->relay, &session->server->loop, &session->client,
                              &session->target, session__relay_end_cb);
}

static void target__connect_cb(uv_connect_t* req, int status) {
  server_tcp_session_t* session = req->data;
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  if (session->state != SERVER_TCP_SESSION_CONNECTING) return;
  uv_timer_stop(&session->timer);
  if (status == 0) status = session__start_relay(session);
  if (status < 0) {
    DOZE_LOG_WARN_LIMITED("Connection from %s: cannot reach its target: (%s) %s",
                          session__peer(session, peer, sizeof(peer)), uv_err_name(status),
                          uv_strerror(status));
    server_tcp_session_close(session);
  }
}

/* Opens both sealed blocks of the complete hello with the key of the credential it names, which
 * lands in `key`; the target lands in `target`. Returns 0 or the library code of the first step
 * that failed. */
static int session__open_hello(server_tcp_session_t* session, struct sockaddr_storage* target,
                               const uint8_t** key) {
  doze_hello_t hello;
  doze_session_keys_t keys;
  int r;

  *key = NULL;
  r = doze_hello_parse(session->hello_wire, session->hello_len, &hello);
  if (r < 0) return r;
  r = server_credentials_open_session(&session->server->config.credentials, &hello, &keys, key);
  if (r < 0) return r;
  return doze_hello_open_target(&hello, *key, target);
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
  server_stats_count(&session->server->stats, SERVER_STAT_EGRESS_REFUSED);
  DOZE_LOG_WARN_LIMITED("Connection from %s: target %s refused by the egress policy",
                        session__peer(session, peer, sizeof(peer)),
                        server_address_format(target, text, sizeof(text)));
  return 0;
}

/* A replayed greeting gets what a probe gets. `where`: who saw it first. */
static void session__refuse_replay(server_tcp_session_t* session, int result, const char* where) {
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  DOZE_LOG_WARN_LIMITED(
      "Connection from %s: hello %s%s, refused", session__peer(session, peer, sizeof(peer)),
      result == SERVER_REPLAY_SEEN ? "replayed" : "not remembered (the replay memory is full)",
      where);
  server_stats_count(&session->server->stats, result == SERVER_REPLAY_SEEN
                                                  ? SERVER_STAT_REPLAY_REFUSED
                                                  : SERVER_STAT_REPLAY_MEMORY_FULL);
  session__discard(session);
}

/* The greeting is new: the reply goes out and the target is connected, unless the policy refuses
 * it. */
static void session__admit(server_tcp_session_t* session) {
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  int r;

  uv_timer_stop(&session->timer);
  session__leave_waiting(session);
  server_stats_count(&session->server->stats, SERVER_STAT_GREETING_ACCEPTED);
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

static void session__store_answer_cb(void* data, int result) {
  server_tcp_session_t* session = data;

  session->asking = NULL;
  if (result == SERVER_REPLAY_SEEN) {
    session__refuse_replay(session, result, " (seen by another server)");
  } else {
    session__admit(session);
  }
}

static void session__connect_target(server_tcp_session_t* session) {
  server_t* server = session->server;
  uint64_t now = uv_now(&server->loop);
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  const uint8_t* key;
  int remembered;
  int r;

  r = session__open_hello(session, &session->target_addr, &key);
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED("Connection from %s: hello rejected: %s",
                          session__peer(session, peer, sizeof(peer)), doze_strerror(r));
    server_stats_count(&server->stats, key == server->config.credentials.decoy_key
                                           ? SERVER_STAT_CREDENTIAL_REFUSED
                                           : SERVER_STAT_PROBE_REFUSED);
    session__discard(session);
    return;
  }
  session->credential_id = server_credentials_id_of(&server->config.credentials, key);
  /* A greeting seen within the replay window was captured and sent again: a prober learns
   * nothing from it. Any other is remembered, unless its padding is all zero
   * (hello_padding.h). */
  remembered = !server_hello_padding_is_zero(session->hello_wire + DOZE_HELLO_SESSION_OFFSET, key);
  if (remembered) {
    r = server_replay_memory_take(&server->replay, session->hello_wire, session->hello_len,
                                  (const struct sockaddr*)&session->peer, now);
    if (r != SERVER_REPLAY_NEW) {
      session__refuse_replay(session, r, "");
      return;
    }
  }
  /* Nothing more is read until the session knows what it is. */
  uv_read_stop((uv_stream_t*)&session->client);
  if (remembered &&
      server_replay_store_ask(server->store, session->hello_wire, session->hello_len, now,
                              session__store_answer_cb, session, &session->asking)) {
    session->state = SERVER_TCP_SESSION_ASKING;
    return;
  }
  session__admit(session);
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
    server_stats_count(&session->server->stats, SERVER_STAT_PROBE_REFUSED);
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
    server_stats_count(&session->server->stats, SERVER_STAT_PROBE_REFUSED);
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
  server_stats_count(&server->stats, SERVER_STAT_WAITING_CLOSED);
  session__refuse(oldest);
}

int server_tcp_session_was_active(server_held_t* held) {
  server_tcp_session_t* session = DOZE_CONTAINER_OF(held, server_tcp_session_t, held);
  uint64_t moved = session->relay.directions[0].moved + session->relay.directions[1].moved;

  if (moved == session->moved_seen) return 0;
  session->moved_seen = moved;
  return 1;
}

/* Keeps the new `session` within its client's cap and the cap on all: rather than turn a new
 * client away, a session goes, of that client when it is over its own cap, else of the client
 * holding the most (holders.h). */
static void session__make_room(server_tcp_session_t* session) {
  server_t* server = session->server;
  server_tcp_session_t* victim;
  server_held_t* held;
  char peer[SERVER_ADDRESS_TEXT_SIZE];
  int why;

  held = server_holders_victim(&server->holders, &session->held, server->config.sessions_max,
                               server->config.sessions_per_client_max, &why);
  if (held == NULL) return;
  victim = DOZE_CONTAINER_OF(held, server_tcp_session_t, held);
  if (why == SERVER_HOLDERS_OVER_OWN) {
    DOZE_LOG_WARN_LIMITED("%s holds %d TCP sessions, closing its idlest",
                          session__peer(session, peer, sizeof(peer)),
                          server_holders_count(&session->held) - 1);
    server_stats_count(&server->stats, SERVER_STAT_SESSION_EVICTED_OWN);
  } else {
    DOZE_LOG_WARN_LIMITED("%d TCP sessions open, closing the idlest of %s, which holds %d",
                          server->config.sessions_max, session__peer(victim, peer, sizeof(peer)),
                          server_holders_count(held));
    server_stats_count(&server->stats, SERVER_STAT_SESSION_EVICTED_FAIR);
  }
  if (victim->state == SERVER_TCP_SESSION_HELLO || victim->state == SERVER_TCP_SESSION_DISCARDING ||
      victim->state == SERVER_TCP_SESSION_ASKING) {
    session__refuse(victim);
  } else {
    server_tcp_session_close(victim);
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
  return server_holders_take(&session->server->holders, &session->held,
                             (const struct sockaddr*)&session->peer);
}

void server_tcp_session_accept(server_t* server, uv_stream_t* listener) {
  server_tcp_session_t* session;
  int r;

  session = calloc(1, sizeof(*session));
  if (session == NULL) {
    DOZE_LOG_ERROR_LIMITED("Cannot allocate memory for a TCP session");
    server_stats_count(&server->stats, SERVER_STAT_RESOURCES_REFUSED);
    return;
  }
  session->server = server;
  session->local = ((server_listener_t*)listener->data)->addr;
  session->state = SERVER_TCP_SESSION_HELLO;
  doze_queue_insert_tail(&server->sessions, &session->link);
  doze_queue_init(&session->waiting);
  session__init_handles(session, &server->loop);

  r = session__take_connection(session, listener);
  if (r == 0) {
    server_stats_count(&server->stats, SERVER_STAT_CONNECTION_ACCEPTED);
    session__make_room(session);
    session__evict_oldest_waiting(server);
    doze_queue_insert_tail(&server->waiting, &session->waiting);
    server->waiting_count++;
    r = session__start(session);
  }
  if (r != 0) {
    DOZE_LOG_ERROR_LIMITED("Cannot accept connection: (%s) %s", uv_err_name(r), uv_strerror(r));
    server_stats_count(&server->stats, SERVER_STAT_RESOURCES_REFUSED);
    server_tcp_session_close(session);
  }
}

void server_tcp_session_close(server_tcp_session_t* session) {
  int relaying = session->state == SERVER_TCP_SESSION_RELAYING;

  if (session->state == SERVER_TCP_SESSION_CLOSING) return;
  if (relaying) {
    session__log_relay(session);
    server_stats_add(&session->server->stats, SERVER_STAT_TCP_BYTES_UP,
                     session->relay.directions[0].moved);
    server_stats_add(&session->server->stats, SERVER_STAT_TCP_BYTES_DOWN,
                     session->relay.directions[1].moved);
  }
  if (session->asking != NULL) server_replay_store_cancel(session->asking);
  session__leave_waiting(session);
  session->state = SERVER_TCP_SESSION_CLOSING;
  server_holders_give_back(&session->server->holders, &session->held);
  /* The relay gives the sockets back before they close. */
  if (relaying) doze_tcp_relay_close(&session->relay, session__relay_closed_cb);
  uv_close((uv_handle_t*)&session->client, session__close_cb);
  uv_close((uv_handle_t*)&session->target, session__close_cb);
  uv_close((uv_handle_t*)&session->timer, session__close_cb);
}
