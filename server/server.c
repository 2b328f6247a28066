/*
 * Sets the location server up and takes it down. server_init prepares the loop, the replay memory,
 * the stop signal and, when configured, the fleet's replay store. server_listen gives each address
 * one listener whose TCP and UDP share a port, and open_parts counts the parts still open so that
 * the listener is freed only after its last close callback. server_run drives the loop and then
 * releases the shared state. server_close, called directly or reached through server_stop's async
 * signal, closes the listeners, the sessions, the metrics responder and the store, in that order.
 */
#include "server/server.h"

#include <stdlib.h>
#include <string.h>

#include "doze/crypto.h"
#include "doze/errors.h"
#include "doze/sigpipe.h"
#include "server/address.h"
#include "server/metrics.h"
#include "server/server_log.h"
#include "server/tcp_session.h"

/* Ports tried for a listen address of port 0 before its failure is taken. */
#define SERVER_LISTEN_ANY_PORT_ATTEMPTS 8

/* Runs on the loop thread once a server_stop signal arrives; handle->data was set to the server in
   server_init. Several sends may arrive as one call, which does no harm because server_close
   returns at once on a second call. */
static void server__stop_cb(uv_async_t* handle) {
  server_close(handle->data);
}

static void server__connection_cb(uv_stream_t* stream, int status) {
  server_listener_t* listener = stream->data;

  /* A negative status means there is nothing to accept: the failure is logged at a limited rate
     and counted as refused for lack of resources, and the listener keeps listening. */
  if (status < 0) {
    DOZE_LOG_WARN_LIMITED("Accepting connection: (%s) %s", uv_err_name(status),
                          uv_strerror(status));
    server_stats_count(&listener->server->stats, SERVER_STAT_RESOURCES_REFUSED);
    return;
  }
  server_tcp_session_accept(listener->server, stream);
}

/* Called once for each closed part. open_parts is 1 after the TCP init and 2 once a UDP init was
   attempted, so only the last close callback unlinks and frees the listener. */
static void server__listener_part_closed(server_listener_t* listener) {
  if (--listener->open_parts > 0) return;
  doze_queue_remove(&listener->link);
  free(listener);
}

static void server__tcp_close_cb(uv_handle_t* handle) {
  server__listener_part_closed(handle->data);
}

static void server__udp_close_cb(server_udp_t* udp) {
  server__listener_part_closed(udp->data);
}

static void server__close_listener(server_listener_t* listener) {
  uv_close((uv_handle_t*)&listener->tcp, server__tcp_close_cb);
  /* UDP is closed only when server__listen_udp counted it, so a listener whose TCP side failed
     closes only its TCP handle. */
  if (listener->open_parts > 1) server_udp_close(&listener->udp, server__udp_close_cb);
}

/* Each step runs only if the one before returned 0. getsockname records the port actually bound,
   which for port 0 is the system's choice, so the UDP side binds that same port. */
static int server__listen_tcp(server_listener_t* listener, const struct sockaddr* addr) {
  int namelen = sizeof(listener->addr);
  int r;

  /* IPv6 listeners take IPv6 only, so that [::] and 0.0.0.0 can both be given. */
  r = uv_tcp_bind(&listener->tcp, addr, addr->sa_family == AF_INET6 ? UV_TCP_IPV6ONLY : 0);
  if (r == 0)
    r = uv_listen((uv_stream_t*)&listener->tcp, SERVER_LISTEN_BACKLOG, server__connection_cb);
  if (r == 0) r = uv_tcp_getsockname(&listener->tcp, (struct sockaddr*)&listener->addr, &namelen);
  return r;
}

static int server__listen_udp(server_listener_t* listener) {
  const server_config_t* config = &listener->server->config;
  /* A resolver family of 0 means none was given, and UDP then gets NULL. */
  const struct sockaddr* dns =
      config->dns.ss_family != 0 ? (const struct sockaddr*)&config->dns : NULL;
  server_udp_config_t udp_config;

  server_udp_config_init(&udp_config, &config->egress, &config->credentials,
                         &listener->server->replay, &listener->server->stats);
  udp_config.store = listener->server->store;
  udp_config.channels_max = config->channels_max;
  udp_config.channels_per_client_max = config->channels_per_client_max;
  udp_config.idle_timeout_ms = config->channel_idle_timeout_ms;
  udp_config.quiet = config->quiet;
  listener->udp.data = listener;
  /* Counted before the init so that a failed UDP init is still closed, and the listener still
     waits for that close before it is freed. */
  listener->open_parts++;
  return server_udp_init(&listener->udp, &listener->server->loop,
                         (const struct sockaddr*)&listener->addr, dns, &udp_config);
}

void server_config_init(server_config_t* config) {
  /* Zeroing leaves dns with family 0 (no resolver), quiet off and replay_store_used off; every
     other default is set below. */
  memset(config, 0, sizeof(*config));
  config->hello_timeout_ms = SERVER_HELLO_TIMEOUT_MS;
  config->connect_timeout_ms = SERVER_CONNECT_TIMEOUT_MS;
  config->hello_sessions_max = SERVER_HELLO_SESSIONS_MAX;
  config->sessions_max = SERVER_SESSIONS_MAX;
  config->sessions_per_client_max = SERVER_SESSIONS_PER_CLIENT_MAX;
  config->channels_max = SERVER_UDP_CHANNELS_MAX;
  config->channels_per_client_max = SERVER_UDP_CHANNELS_PER_CLIENT_MAX;
  config->channel_idle_timeout_ms = SERVER_UDP_IDLE_TIMEOUT_MS;
  config->replay_window_ms = SERVER_REPLAY_WINDOW_MS;
  /* 256 MB shifted by 20 is 268,435,456 bytes. */
  config->replay_memory_bytes = (size_t)SERVER_REPLAY_MEMORY_MB << 20;
  config->replay_store_timeout_ms = SERVER_REPLAY_STORE_TIMEOUT_MS;
  server_egress_policy_init(&config->egress);
  server_credentials_init(&config->credentials);
}

int server_init(server_t* server, const server_config_t* config) {
  int r;

  memset(server, 0, sizeof(*server));
  /* The config is copied first so that the interface addresses added below, and the listen
     addresses added later, change the server's own egress policy and not the caller's. Failing to
     list the interfaces only logs a warning. */
  server->config = *config;
  doze_queue_init(&server->listeners);
  doze_queue_init(&server->sessions);
  doze_queue_init(&server->waiting);
  doze_databuf_pool_init(&server->pool);
  server_holders_init(&server->holders, server_tcp_session_was_active);
  r = server_egress_policy_add_interfaces(&server->config.egress);
  if (r < 0) {
    DOZE_LOG_WARN(
        "The host's addresses cannot be listed, only the listen addresses count as the "
        "server's own: (%s) %s",
        uv_err_name(r), uv_strerror(r));
  }

  r = doze_crypto_startup();
  if (r < 0) return r;
  server_replay_memory_init(&server->replay, config->replay_window_ms, config->replay_memory_bytes);
  r = uv_loop_init(&server->loop);
  if (r != 0) return r;
  r = uv_async_init(&server->loop, &server->stop_async, server__stop_cb);
  /* The loop is already open at this point, so it is closed here to leave nothing behind. */
  if (r != 0) {
    uv_loop_close(&server->loop);
    return r;
  }
  server->stop_async.data = server;
  if (config->replay_store_used) {
    /* store points into store_storage only when a store is configured, so a null store means there
       is no fleet store. */
    server->store = &server->store_storage;
    server_replay_store_init(server->store, &server->loop, &config->replay_store,
                             config->replay_window_ms, config->replay_store_timeout_ms);
  }
  return 0;
}

/* Opens TCP and then UDP on the port TCP got; `listener` is set to the listener. Returns 0 or the
 * code of the failed step; a failed listener is closed. */
static int server__listen_once(server_t* server, const struct sockaddr* addr,
                               server_listener_t** out) {
  server_listener_t* listener;
  int r;

  listener = calloc(1, sizeof(*listener));
  if (listener == NULL) return UV_ENOMEM;
  listener->server = server;
  r = uv_tcp_init(&server->loop, &listener->tcp);
  if (r != 0) {
    free(listener);
    return r;
  }
  listener->tcp.data = listener;
  listener->open_parts = 1;
  /* The listener joins the list before binding, so a server closed meanwhile would also close it. */
  doze_queue_insert_tail(&server->listeners, &listener->link);

  r = server__listen_tcp(listener, addr);
  if (r == 0) r = server__listen_udp(listener);
  if (r != 0) {
    /* Out of the list at once, so that closing the server does not close it a second time. */
    doze_queue_remove(&listener->link);
    server__close_listener(listener);
    return r;
  }
  *out = listener;
  return 0;
}

int server_listen(server_t* server, const struct sockaddr* addr, struct sockaddr_storage* bound) {
  char text[SERVER_ADDRESS_TEXT_SIZE];
  server_listener_t* listener = NULL;
  /* For port 0, the loop below retries on EADDRINUSE. With 8 attempts it tries at most 8 times,
     because --attempts stops the loop at 0. */
  int attempts = SERVER_LISTEN_ANY_PORT_ATTEMPTS;
  int r;

  /* Port 0 asks for any port: one whose UDP side another socket holds is no answer, another
   * is. */
  do {
    r = server__listen_once(server, addr, &listener);
  } while (r == UV_EADDRINUSE && server_address_port(addr) == 0 && --attempts > 0);
  if (r != 0) {
    DOZE_LOG_ERROR("Cannot listen on %s: (%s) %s", server_address_format(addr, text, sizeof(text)),
                   uv_err_name(r), uv_strerror(r));
    return r;
  }

  /* The bound address is added to the egress policy as the server's own. When the rules are full,
     the address is not added and only a warning is logged. */
  if (server_egress_policy_add_own(&server->config.egress,
                                   (const struct sockaddr*)&listener->addr) != 0) {
    DOZE_LOG_WARN(
        "Too many egress rules: %s is not closed as the server's own",
        server_address_format((const struct sockaddr*)&listener->addr, text, sizeof(text)));
  }
  SERVER_LOG_INFO("Listening on %s", server_address_format((const struct sockaddr*)&listener->addr,
                                                           text, sizeof(text)));
  if (bound != NULL) *bound = listener->addr;
  return 0;
}

int server_serve_metrics(server_t* server, const struct sockaddr* addr,
                         struct sockaddr_storage* bound) {
  char text[SERVER_ADDRESS_TEXT_SIZE];
  int r;

  /* The address in the log and in bound is the one the responder reports, so for port 0 it carries
     the port the system chose. */
  server->metrics = &server->metrics_storage;
  r = server_metrics_http_init(server->metrics, &server->loop, addr, server_metrics_render, server);
  if (r != 0) {
    DOZE_LOG_ERROR("Cannot serve metrics on %s: (%s) %s",
                   server_address_format(addr, text, sizeof(text)), uv_err_name(r), uv_strerror(r));
    return r;
  }
  SERVER_LOG_INFO(
      "Metrics on http://%s" SERVER_METRICS_PATH,
      server_address_format((const struct sockaddr*)&server->metrics->addr, text, sizeof(text)));
  if (bound != NULL) *bound = server->metrics->addr;
  return 0;
}

int server_run(server_t* server) {
  doze_sigpipe_guard_t guard;

  /* A peer that resets its connection must not end the server on our next write. */
  doze_sigpipe_block(&guard);
  uv_run(&server->loop, UV_RUN_DEFAULT);
  doze_sigpipe_restore(&guard);
  /* Runs once the loop has no active handles left, which happens after server_close has closed
     them all. uv_loop_close still returns an error if a handle remains open. */
  server_replay_memory_clear(&server->replay);
  server_holders_close(&server->holders);
  doze_databuf_pool_close(&server->pool);
  return uv_loop_close(&server->loop);
}

void server_close(server_t* server) {
  char counts[1024];
  doze_queue_t* q;

  /* The closing flag makes repeat calls return at once, so stop signals and direct calls can
     overlap. */
  if (server->closing) return;
  server->closing = 1;
  SERVER_LOG_INFO("Stopping; %s", server_stats_format(&server->stats, counts, sizeof(counts)));
  /* Closing the async handle removes the last handle that would otherwise keep uv_run from
     returning once the listeners and sessions are gone. */
  uv_close((uv_handle_t*)&server->stop_async, NULL);
  /* uv_close runs its callbacks on a later loop turn, so the listeners stay linked while this walk
     reads their next pointers. */
  for (q = doze_queue_head(&server->listeners); q != &server->listeners; q = q->next) {
    server__close_listener(DOZE_CONTAINER_OF(q, server_listener_t, link));
  }
  for (q = doze_queue_head(&server->sessions); q != &server->sessions; q = q->next) {
    server_tcp_session_close(DOZE_CONTAINER_OF(q, server_tcp_session_t, link));
  }
  if (server->metrics != NULL) server_metrics_http_close(server->metrics);
  /* Last: the sessions and channels closed above asked it nothing more. */
  if (server->store != NULL) server_replay_store_close(server->store);
}

void server_stop(server_t* server) {
  /* uv_async_send is the libuv call that may be made from any thread; the work itself runs in
     server__stop_cb on the loop thread. */
  uv_async_send(&server->stop_async);
}
