#include "server/udp_channel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "doze/errors.h"
#include "doze/hello.h"
#include "doze/log.h"
#include "doze/sockaddr.h"
#include "server/address.h"
#include "server/egress_source.h"
#include "server/server_log.h"
#include "server/udp_server_internal.h"

/* The answer's content means nothing: the client waits only for its arrival. */
static const uint8_t channel__hello_answer[1] = {DOZE_HELLO_CONNECT};

/* A datagram of the client that came while the replay store was asked about its channel. */
typedef struct channel_datagram_s {
  doze_queue_t link; /* in the channel's queued */
  size_t len;
  uint8_t data[];
} channel_datagram_t;

static void channel__close_cb(uv_handle_t* handle) {
  server_udp_channel_t* channel = handle->data;
  server_udp_t* server = channel->server;

  if (++channel->closed_handles < 2) return;
  free(channel);
  server_udp__channel_gone(server);
}

static void channel__idle_cb(uv_timer_t* timer) {
  server_udp_channel_close(timer->data);
}

/* Keeps the channel's keys in the replay memory for the window from now, so that its hello
 * cannot open a second channel while it lives or within the window after. */
static void channel__renew_keys(server_udp_channel_t* channel) {
  server_udp_t* server = channel->server;

  channel->renewed_ms = uv_now(server->loop);
  if (server_replay_memory_renew(server->config.replay, channel->keys.key_up,
                                 sizeof(channel->keys.key_up), channel->renewed_ms) != 0) {
    DOZE_LOG_WARN_LIMITED("The replay memory is full: a channel's keys are not renewed");
  }
  server_replay_store_renew(server->config.store, channel->keys.key_up,
                            sizeof(channel->keys.key_up), channel->renewed_ms);
}

/* Traffic: the idle time starts again, and the channel goes last in the order of eviction. Its
 * keys are renewed in the replay memory once half the window has passed. */
static void channel__touch(server_udp_channel_t* channel) {
  server_udp_t* server = channel->server;
  uint64_t half_window = server->config.replay->cache.window_ms / 2;

  if (uv_now(server->loop) - channel->renewed_ms >= half_window) channel__renew_keys(channel);
  uv_timer_start(&channel->idle, channel__idle_cb, server->config.idle_timeout_ms, 0);
  server_holders_touch(&channel->held);
}

/* Keeps the new `channel` (counted already) within the caps: rather than turn a new client away,
 * the channel longest without traffic goes, of that client when it is over its own cap, else of
 * the client holding the most (holders.h). */
static void channel__make_room(server_udp_t* server, server_udp_channel_t* channel) {
  char text[SERVER_ADDRESS_TEXT_SIZE];
  server_udp_channel_t* victim;
  server_held_t* held;
  int why;

  held = server_holders_victim(&server->holders, &channel->held, server->config.channels_max,
                               server->config.channels_per_client_max, &why);
  if (held == NULL) return;
  victim = DOZE_CONTAINER_OF(held, server_udp_channel_t, held);
  if (why == SERVER_HOLDERS_OVER_OWN) {
    DOZE_LOG_WARN_LIMITED(
        "%s holds %d channels, closing its idlest",
        server_address_format((const struct sockaddr*)&channel->client, text, sizeof(text)),
        server_holders_count(&channel->held) - 1);
    server_stats_count(server->config.stats, SERVER_STAT_CHANNEL_EVICTED_OWN);
  } else {
    DOZE_LOG_WARN_LIMITED(
        "%d channels open, closing the idlest of %s, which holds %d", server->config.channels_max,
        server_address_format((const struct sockaddr*)&victim->client, text, sizeof(text)),
        server_holders_count(held));
    server_stats_count(server->config.stats, SERVER_STAT_CHANNEL_EVICTED_FAIR);
  }
  server_udp_channel_close(victim);
}

static void channel__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  server_udp_channel_t* channel = handle->data;

  (void)suggested_size;
  *buf = uv_buf_init(channel->server->recv_area, sizeof(channel->server->recv_area));
}

/* A reply of the peer: sealed with key_down and sent back to the client. */
static void channel__recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                             const struct sockaddr* addr, unsigned flags) {
  server_udp_channel_t* channel = handle->data;
  server_udp_t* server = channel->server;
  char text[SERVER_ADDRESS_TEXT_SIZE];
  int r;

  if (nread < 0) {
    DOZE_LOG_WARN_LIMITED(
        "Channel of %s receiving: (%s) %s",
        server_address_format((const struct sockaddr*)&channel->client, text, sizeof(text)),
        uv_err_name((int)nread), uv_strerror((int)nread));
    return;
  }
  /* Without an address there was nothing to read; with one, an empty datagram, carried as
   * such. */
  if (addr == NULL) return;
  /* Only the peer may speak on the channel: anything else would reach the client as if the peer
   * had sent it. */
  if (!server_address_equal(addr, (const struct sockaddr*)&channel->peer)) {
    DOZE_LOG_WARN_LIMITED("Channel datagram from %s, not its peer, dropped",
                          server_address_format(addr, text, sizeof(text)));
    return;
  }
  if (flags & UV_UDP_PARTIAL) {
    DOZE_LOG_WARN_LIMITED("Truncated reply from %s dropped",
                          server_address_format(addr, text, sizeof(text)));
    return;
  }
  r = doze_crypto_encode(&channel->down, (const uint8_t*)buf->base, (size_t)nread,
                         server->send_area, sizeof(server->send_area));
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED("Sealing a reply of %zd bytes: %d %s", nread, r, doze_strerror(r));
    return;
  }
  channel__touch(channel);
  channel->bytes_down += (uint64_t)nread;
  server_udp__reply(server, (const struct sockaddr*)&channel->client, server->send_area, (size_t)r);
}

/* Binds the channel's socket on the listen address its client reached, or on the wildcard
 * address of the peer's family when the system is to choose. */
static int channel__bind(server_udp_channel_t* channel) {
  struct sockaddr_storage source;

  if (!server_egress_source((const struct sockaddr*)&channel->server->listen_addr,
                            (const struct sockaddr*)&channel->peer, &source)) {
    memset(&source, 0, sizeof(source));
    source.ss_family = channel->peer.ss_family;
  }
  return uv_udp_bind(&channel->out, (const struct sockaddr*)&source, 0);
}

static void channel__forward(server_udp_channel_t* channel, const uint8_t* packet, size_t len);

/* The channel's hello is no replay: a datagram channel's client hears back (a DNS channel's
 * client takes every datagram for a sealed reply, so it does not), and what the client sent
 * meanwhile goes on. */
static void channel__confirm(server_udp_channel_t* channel) {
  server_udp_t* server = channel->server;

  channel->confirmed = 1;
  server_stats_count(server->config.stats, channel->type == DOZE_HELLO_DNS
                                               ? SERVER_STAT_DNS_CHANNEL_ACCEPTED
                                               : SERVER_STAT_CHANNEL_ACCEPTED);
  if (channel->type == DOZE_HELLO_CONNECT) {
    server_udp__reply(server, (const struct sockaddr*)&channel->client, channel__hello_answer,
                      sizeof(channel__hello_answer));
  }
  while (!doze_queue_empty(&channel->queued) && !channel->closing) {
    channel_datagram_t* held =
        DOZE_CONTAINER_OF(doze_queue_head(&channel->queued), channel_datagram_t, link);
    doze_queue_remove(&held->link);
    channel->queued_count--;
    server->held_bytes -= held->len;
    channel__forward(channel, held->data, held->len);
    free(held);
  }
}

static void channel__store_answer_cb(void* data, int result) {
  server_udp_channel_t* channel = data;

  channel->asking = NULL;
  if (result == SERVER_REPLAY_SEEN) {
    server_udp__refused_replay(channel->server, "Channel hello",
                               (const struct sockaddr*)&channel->client, result,
                               " (seen by another server)");
    server_udp_channel_close(channel);
    return;
  }
  channel__confirm(channel);
}

/* Keeps a datagram of a channel not confirmed yet, within the bounds. */
static void channel__hold(server_udp_channel_t* channel, const uint8_t* packet, size_t len) {
  server_udp_t* server = channel->server;
  char text[SERVER_ADDRESS_TEXT_SIZE];
  channel_datagram_t* held = NULL;

  if (channel->queued_count < SERVER_UDP_HELD_PER_CHANNEL &&
      server->held_bytes + len <= SERVER_UDP_HELD_BYTES_MAX) {
    held = malloc(sizeof(*held) + len);
  }
  if (held == NULL) {
    DOZE_LOG_WARN_LIMITED(
        "Datagram from %s dropped: its channel waits for the replay store",
        server_address_format((const struct sockaddr*)&channel->client, text, sizeof(text)));
    return;
  }
  held->len = len;
  memcpy(held->data, packet, len);
  doze_queue_insert_tail(&channel->queued, &held->link);
  channel->queued_count++;
  server->held_bytes += len;
}

static void channel__free_held(server_udp_channel_t* channel) {
  while (!doze_queue_empty(&channel->queued)) {
    channel_datagram_t* held =
        DOZE_CONTAINER_OF(doze_queue_head(&channel->queued), channel_datagram_t, link);
    doze_queue_remove(&held->link);
    channel->server->held_bytes -= held->len;
    free(held);
  }
  channel->queued_count = 0;
}

server_udp_channel_t* server_udp_channel_find(server_udp_t* server, const struct sockaddr* client) {
  struct sockaddr_storage key;
  server_udp_channel_t* channel;

  doze_sockaddr_copy(&key, client);
  HASH_FIND(hh, server->channels, &key, sizeof(key), channel);
  return channel;
}

int server_udp_channel_open(server_udp_t* server, const struct sockaddr* client,
                            const struct sockaddr* peer, const doze_session_keys_t* keys, int type,
                            uint32_t credential_id) {
  server_udp_channel_t* channel;
  server_udp_channel_t* previous;
  char text[SERVER_ADDRESS_TEXT_SIZE];
  int r;

  channel = calloc(1, sizeof(*channel));
  if (channel == NULL || server_holders_take(&server->holders, &channel->held, client) != 0) {
    DOZE_LOG_ERROR_LIMITED("Cannot allocate memory for the channel of %s",
                           server_address_format(client, text, sizeof(text)));
    server_stats_count(server->config.stats, SERVER_STAT_RESOURCES_REFUSED);
    free(channel);
    return UV_ENOMEM;
  }
  channel->server = server;
  channel->type = type;
  channel->credential_id = credential_id;
  doze_queue_init(&channel->queued);
  channel->opened_ms = uv_now(server->loop);
  channel->renewed_ms = channel->opened_ms;
  doze_counter_window_init(&channel->up_window);
  doze_sockaddr_copy(&channel->client, client);
  doze_sockaddr_copy(&channel->peer, peer);
  channel->keys = *keys;
  doze_crypto_init(&channel->up, channel->keys.key_up);
  doze_crypto_init(&channel->down, channel->keys.key_down);
  r = uv_udp_init(server->loop, &channel->out);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_timer_init(server->loop, &channel->idle);
  DOZE_ASSERT_EQ(r, 0);
  channel->out.data = channel;
  channel->idle.data = channel;
  server->live_channels++;

  /* A new hello from the same address means a new channel with new keys, in place of the old. */
  previous = server_udp_channel_find(server, client);
  if (previous != NULL) {
    server_udp_channel_close(previous);
  } else {
    channel__make_room(server, channel);
  }
  HASH_ADD(hh, server->channels, client, sizeof(channel->client), channel);

  r = channel__bind(channel);
  if (r == 0) r = uv_udp_recv_start(&channel->out, channel__alloc_cb, channel__recv_cb);
  if (r != 0) {
    DOZE_LOG_ERROR_LIMITED("Cannot open a socket for the channel of %s: (%s) %s",
                           server_address_format(client, text, sizeof(text)), uv_err_name(r),
                           uv_strerror(r));
    server_stats_count(server->config.stats, SERVER_STAT_RESOURCES_REFUSED);
    server_udp_channel_close(channel);
    return r;
  }
  channel->opened = 1;
  channel__touch(channel);
  if (!server_replay_store_ask(server->config.store, keys->key_up, sizeof(keys->key_up),
                               channel->opened_ms, channel__store_answer_cb, channel,
                               &channel->asking)) {
    channel__confirm(channel);
  }
  return 0;
}

void server_udp_channel_forward(server_udp_channel_t* channel, const uint8_t* packet, size_t len) {
  if (!channel->confirmed) {
    channel__hold(channel, packet, len);
    return;
  }
  channel__forward(channel, packet, len);
}

static void channel__forward(server_udp_channel_t* channel, const uint8_t* packet, size_t len) {
  server_udp_t* server = channel->server;
  char text[SERVER_ADDRESS_TEXT_SIZE];
  uv_buf_t buf;
  int r;

  r = doze_crypto_decode(&channel->up, packet, len, server->send_area, sizeof(server->send_area));
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED(
        "Datagram from %s does not open, dropped: %d %s",
        server_address_format((const struct sockaddr*)&channel->client, text, sizeof(text)), r,
        doze_strerror(r));
    return;
  }
  /* Only now, with the counter authenticated, may it move the window. */
  if (!doze_counter_window_take(&channel->up_window, channel->up.counter)) {
    DOZE_LOG_WARN_LIMITED(
        "Datagram from %s replays counter %llu, dropped",
        server_address_format((const struct sockaddr*)&channel->client, text, sizeof(text)),
        (unsigned long long)channel->up.counter);
    return;
  }
  channel__touch(channel);
  channel->bytes_up += (uint64_t)r;
  buf = uv_buf_init((char*)server->send_area, (unsigned int)r);
  r = uv_udp_try_send(&channel->out, &buf, 1, (const struct sockaddr*)&channel->peer);
  if (r < 0) {
    DOZE_LOG_WARN_LIMITED(
        "Forwarding %zu bytes to %s: (%s) %s", buf.len,
        server_address_format((const struct sockaddr*)&channel->peer, text, sizeof(text)),
        uv_err_name(r), uv_strerror(r));
  }
}

/* What went through, for a lab user: one greppable line per channel. */
static void channel__log_relay(const server_udp_channel_t* channel) {
  char client[SERVER_ADDRESS_TEXT_SIZE];
  char peer[SERVER_ADDRESS_TEXT_SIZE];

  SERVER_LOG_RELAY(
      channel->server->config.quiet, "relay %s from=%s to=%s up=%llu down=%llu ms=%llu",
      channel->type == DOZE_HELLO_DNS ? "dns" : "udp",
      server_address_format((const struct sockaddr*)&channel->client, client, sizeof(client)),
      server_address_format((const struct sockaddr*)&channel->peer, peer, sizeof(peer)),
      (unsigned long long)channel->bytes_up, (unsigned long long)channel->bytes_down,
      (unsigned long long)(uv_now(channel->server->loop) - channel->opened_ms));
}

void server_udp_channel_close(server_udp_channel_t* channel) {
  server_udp_t* server = channel->server;

  if (channel->closing) return;
  channel->closing = 1;
  if (channel->confirmed) {
    channel__log_relay(channel);
    server_stats_add(server->config.stats, SERVER_STAT_UDP_BYTES_UP, channel->bytes_up);
    server_stats_add(server->config.stats, SERVER_STAT_UDP_BYTES_DOWN, channel->bytes_down);
  }
  if (channel->asking != NULL) server_replay_store_cancel(channel->asking);
  channel__free_held(channel);
  channel__renew_keys(channel);
  HASH_DEL(channel->server->channels, channel);
  server_holders_give_back(&server->holders, &channel->held);
  uv_close((uv_handle_t*)&channel->out, channel__close_cb);
  uv_close((uv_handle_t*)&channel->idle, channel__close_cb);
}
