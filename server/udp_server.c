#include "server/udp_server.h"

#include <stdlib.h>
#include <string.h>

#include "doze/crypto.h"
#include "doze/errors.h"
#include "doze/hello.h"
#include "doze/log.h"
#include "doze/sockaddr.h"
#include "server/address.h"
#include "server/hello_padding.h"
#include "server/udp_channel.h"
#include "server/udp_server_internal.h"

/* The answers' contents mean nothing: the client waits only for their arrival. */
static const uint8_t server__pong[1] = {DOZE_HELLO_PING};

/* A ping whose answer waits for the replay store. */
typedef struct server_udp_ping_s {
  doze_queue_t link; /* in server.pings */
  server_udp_t* server;
  struct sockaddr_storage from;
  server_replay_command_t* asking;
} server_udp_ping_t;

static void server__maybe_closed(server_udp_t* server) {
  if (!server->closing || !server->listener_closed || server->live_channels > 0) return;
  server_holders_close(&server->holders);
  if (server->close_cb != NULL) server->close_cb(server);
}

static void server__listener_close_cb(uv_handle_t* handle) {
  server_udp_t* server = handle->data;

  server->listener_closed = 1;
  server__maybe_closed(server);
}

void server_udp__channel_gone(server_udp_t* server) {
  server->live_channels--;
  server__maybe_closed(server);
}

void server_udp__reply(server_udp_t* server, const struct sockaddr* to, const void* data,
                       size_t len) {
  char text[SERVER_ADDRESS_TEXT_SIZE];
  uv_buf_t buf = uv_buf_init((char*)data, (unsigned int)len);
  int r;

  r = uv_udp_try_send(&server->udp, &buf, 1, to);
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED("Sending %zu bytes to %s: (%s) %s", len,
                          server_address_format(to, text, sizeof(text)), uv_err_name(r),
                          uv_strerror(r));
  }
}

/* Where the channel of a hello sends its datagrams: the target sealed with `key` in a type-2
 * hello, the resolver for a DNS hello. Returns 0, or -1 when the hello names no usable peer. */
static int server__channel_peer(server_udp_t* server, const doze_hello_t* hello, const uint8_t* key,
                                struct sockaddr_storage* peer) {
  if (hello->type == DOZE_HELLO_CONNECT)
    return doze_hello_open_target(hello, key, peer) == 0 ? 0 : -1;
  if (server->dns.ss_family == 0) return -1;
  *peer = server->dns;
  return 0;
}

void server_udp__refused_replay(server_udp_t* server, const char* what,
                                const struct sockaddr* sender, int result, const char* where) {
  char text[SERVER_ADDRESS_TEXT_SIZE];

  DOZE_LOG_WARN_LIMITED(
      "%s from %s %s%s, refused", what, server_address_format(sender, text, sizeof(text)),
      result == SERVER_REPLAY_SEEN ? "replayed" : "not remembered (the replay memory is full)",
      where);
  server_stats_count(server->config.stats, result == SERVER_REPLAY_SEEN
                                               ? SERVER_STAT_REPLAY_REFUSED
                                               : SERVER_STAT_REPLAY_MEMORY_FULL);
}

/* Whether the replay memory refuses `what` of `sender` (a ping or a channel's keys); refusals are
 * logged and counted. */
static int server__refused_by_memory(server_udp_t* server, const char* what, const void* data,
                                     size_t len, const struct sockaddr* sender) {
  int r = server_replay_memory_take(server->config.replay, data, len, sender, uv_now(server->loop));

  if (r == SERVER_REPLAY_NEW) return 0;
  server_udp__refused_replay(server, what, sender, r, "");
  return 1;
}

static void server__pong_to(server_udp_t* server, const struct sockaddr* to) {
  server_stats_count(server->config.stats, SERVER_STAT_PING_ANSWERED);
  server_udp__reply(server, to, server__pong, sizeof(server__pong));
}

static void server__free_ping(server_udp_ping_t* ping) {
  doze_queue_remove(&ping->link);
  free(ping);
}

static void server__ping_answer_cb(void* data, int result) {
  server_udp_ping_t* ping = data;

  if (result == SERVER_REPLAY_SEEN) {
    server_udp__refused_replay(ping->server, "Ping", (const struct sockaddr*)&ping->from, result,
                               " (seen by another server)");
  } else {
    server__pong_to(ping->server, (const struct sockaddr*)&ping->from);
  }
  server__free_ping(ping);
}

/* A ping is a hello too: one seen within the window gets no answer, so that a prober who caught
 * one cannot make the server answer it, from any port. Unless its padding is all zero
 * (hello_padding.h). The fleet's store is asked too, and the answer waits for it. */
static void server__ping(server_udp_t* server, const doze_hello_t* hello, const uint8_t* key,
                         const uint8_t* wire, size_t len, const struct sockaddr* from) {
  server_udp_ping_t* ping;

  if (server_hello_padding_is_zero(hello->session, key)) {
    server__pong_to(server, from);
    return;
  }
  if (server__refused_by_memory(server, "Ping", wire, len, from)) return;
  ping = server->config.store != NULL ? calloc(1, sizeof(*ping)) : NULL;
  if (ping != NULL) {
    ping->server = server;
    doze_sockaddr_copy(&ping->from, from);
    doze_queue_insert_tail(&server->pings, &ping->link);
    if (server_replay_store_ask(server->config.store, wire, len, uv_now(server->loop),
                                server__ping_answer_cb, ping, &ping->asking)) {
      return;
    }
    server__free_ping(ping);
  }
  server__pong_to(server, from);
}

static void server__hello(server_udp_t* server, const uint8_t* wire, size_t len,
                          const struct sockaddr* from) {
  char text[SERVER_ADDRESS_TEXT_SIZE];
  struct sockaddr_storage peer;
  doze_session_keys_t keys;
  doze_hello_t hello;
  const uint8_t* key;

  /* Exactly one hello per datagram: anything longer is not ours. */
  key = NULL;
  if (doze_hello_parse(wire, len, &hello) != (int)len ||
      server_credentials_open_session(server->config.credentials, &hello, &keys, &key) != 0) {
    DOZE_LOG_WARN_LIMITED("Hello from %s does not open, dropped",
                          server_address_format(from, text, sizeof(text)));
    server_stats_count(server->config.stats, key == server->config.credentials->decoy_key
                                                 ? SERVER_STAT_CREDENTIAL_REFUSED
                                                 : SERVER_STAT_PROBE_REFUSED);
    return;
  }
  if (hello.type == DOZE_HELLO_PING) {
    server__ping(server, &hello, key, wire, len, from);
    return;
  }
  /* Channel payloads are always sealed; a channel without keys could not be served. */
  if (keys.flag != 1 || server__channel_peer(server, &hello, key, &peer) != 0) {
    DOZE_LOG_WARN_LIMITED("Channel hello of type %d from %s refused: %s", hello.type,
                          server_address_format(from, text, sizeof(text)),
                          keys.flag != 1 ? "no session keys" : "no target or no DNS resolver");
    return;
  }
  if (hello.type == DOZE_HELLO_CONNECT &&
      !server_egress_policy_permits(server->config.egress, (const struct sockaddr*)&peer)) {
    char target[SERVER_ADDRESS_TEXT_SIZE];
    server_stats_count(server->config.stats, SERVER_STAT_EGRESS_REFUSED);
    DOZE_LOG_WARN_LIMITED(
        "Channel hello from %s: target %s refused by the egress policy",
        server_address_format(from, text, sizeof(text)),
        server_address_format((const struct sockaddr*)&peer, target, sizeof(target)));
    return;
  }
  /* The keys identify the channel: a hello that brings keys seen within the window is a replay,
   * whichever address it comes from. */
  if (server__refused_by_memory(server, "Channel hello", keys.key_up, sizeof(keys.key_up), from))
    return;
  server_udp_channel_open(server, from, (const struct sockaddr*)&peer, &keys, hello.type,
                          server_credentials_id_of(server->config.credentials, key));
}

static void server__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  server_udp_t* server = handle->data;

  (void)suggested_size;
  *buf = uv_buf_init(server->recv_area, sizeof(server->recv_area));
}

static void server__recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                            const struct sockaddr* addr, unsigned flags) {
  server_udp_t* server = handle->data;
  const uint8_t* data = (const uint8_t*)buf->base;
  char text[SERVER_ADDRESS_TEXT_SIZE];

  if (nread < 0) {
    DOZE_LOG_WARN_LIMITED("Receiving on the listener: (%s) %s", uv_err_name((int)nread),
                          uv_strerror((int)nread));
    return;
  }
  if (nread == 0 || addr == NULL) return;
  if (flags & UV_UDP_PARTIAL) {
    DOZE_LOG_WARN_LIMITED("Truncated datagram from %s dropped",
                          server_address_format(addr, text, sizeof(text)));
    return;
  }
  server_udp__datagram(server, data, (size_t)nread, addr);
}

void server_udp__datagram(server_udp_t* server, const uint8_t* data, size_t len,
                          const struct sockaddr* from) {
  server_udp_channel_t* channel;
  char text[SERVER_ADDRESS_TEXT_SIZE];

  /* A hello's first byte is its type, 2 to 4; a sealed datagram's first byte always has 0xA in
   * its low nibble, so the two never mix. */
  if (data[0] >= DOZE_HELLO_CONNECT && data[0] <= DOZE_HELLO_PING) {
    server__hello(server, data, len, from);
    return;
  }
  channel = server_udp_channel_find(server, from);
  if (channel == NULL) {
    DOZE_LOG_WARN_LIMITED("Datagram from %s without a channel dropped",
                          server_address_format(from, text, sizeof(text)));
    return;
  }
  server_udp_channel_forward(channel, data, len);
}

void server_udp_config_init(server_udp_config_t* config, const server_egress_policy_t* egress,
                            const server_credentials_t* credentials, server_replay_memory_t* replay,
                            server_stats_t* stats) {
  config->egress = egress;
  config->credentials = credentials;
  config->replay = replay;
  config->stats = stats;
  config->store = NULL;
  config->channels_max = SERVER_UDP_CHANNELS_MAX;
  config->channels_per_client_max = SERVER_UDP_CHANNELS_PER_CLIENT_MAX;
  config->idle_timeout_ms = SERVER_UDP_IDLE_TIMEOUT_MS;
  config->quiet = 0;
}

int server_udp_init(server_udp_t* server, uv_loop_t* loop, const struct sockaddr* listen_addr,
                    const struct sockaddr* dns_upstream, const server_udp_config_t* config) {
  void* data = server->data;
  int r;

  memset(server, 0, sizeof(*server));
  server->data = data;
  server->loop = loop;
  server->config = *config;
  doze_queue_init(&server->pings);
  doze_sockaddr_copy(&server->listen_addr, listen_addr);
  r = uv_udp_init(loop, &server->udp);
  DOZE_ASSERT_EQ(r, 0);
  server->udp.data = server;
  r = doze_crypto_startup();
  if (r < 0) return r;
  if (dns_upstream != NULL) doze_sockaddr_copy(&server->dns, dns_upstream);
  /* Channels tell their traffic themselves. */
  server_holders_init(&server->holders, NULL);

  /* IPv6 addresses take IPv6 only, like the TCP listeners, so that [::] and 0.0.0.0 can both be
   * given. */
  r = uv_udp_bind(&server->udp, listen_addr,
                  listen_addr->sa_family == AF_INET6 ? UV_UDP_IPV6ONLY : 0);
  if (r == 0) r = uv_udp_recv_start(&server->udp, server__alloc_cb, server__recv_cb);
  return r;
}

int server_udp_getsockname(const server_udp_t* server, struct sockaddr* name, int* namelen) {
  return uv_udp_getsockname(&server->udp, name, namelen);
}

void server_udp_close(server_udp_t* server, server_udp_close_cb close_cb) {
  server_udp_channel_t* channel;
  server_udp_channel_t* tmp;

  server->closing = 1;
  server->close_cb = close_cb;
  while (!doze_queue_empty(&server->pings)) {
    server_udp_ping_t* ping =
        DOZE_CONTAINER_OF(doze_queue_head(&server->pings), server_udp_ping_t, link);
    server_replay_store_cancel(ping->asking);
    server__free_ping(ping);
  }
  HASH_ITER(hh, server->channels, channel, tmp) {
    server_udp_channel_close(channel);
  }
  uv_close((uv_handle_t*)&server->udp, server__listener_close_cb);
}
