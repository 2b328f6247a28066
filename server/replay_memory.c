#include "server/replay_memory.h"

#include <uv.h>

/* Whether the network of `sender` holds more than its share, once the memory is three quarters
 * full: the networks counted split three quarters of what it can hold evenly, the last quarter
 * being for those under their share. One that is not counted (there were too many) is taken for
 * one that is over. */
static int memory__over_share(const server_replay_memory_t* memory, const uint8_t* network) {
  size_t held_all = memory->cache.count;
  size_t capacity = held_all + server_replay_cache_room(&memory->cache);
  size_t shared = capacity / 4 * 3;
  size_t networks;
  size_t held;
  int counted;

  if (held_all < shared) return 0;
  networks = server_replay_shares_networks(&memory->shares);
  held = server_replay_shares_held(&memory->shares, &memory->cache, network, &counted);
  if (!counted) return networks >= memory->shares.records_max;
  return held * networks >= shared;
}

/* The shares of buckets that left the window go once per turn of the buckets. */
static void memory__sweep(server_replay_memory_t* memory) {
  if (memory->cache.current == memory->last_bucket) return;
  memory->last_bucket = memory->cache.current;
  server_replay_shares_sweep(&memory->shares, &memory->cache);
}

void server_replay_memory_init(server_replay_memory_t* memory, uint64_t window_ms,
                               size_t bytes_max) {
  server_replay_cache_init(&memory->cache, window_ms, bytes_max);
  server_replay_shares_init(&memory->shares, SERVER_REPLAY_NETWORKS_MAX);
  memory->last_bucket = memory->cache.current;
}

int server_replay_memory_take(server_replay_memory_t* memory, const void* data, size_t len,
                              const struct sockaddr* sender, uint64_t now_ms) {
  uint8_t network[SERVER_CLIENT_KEY_SIZE];
  int index;

  if (server_replay_cache_seen(&memory->cache, data, len, now_ms)) return SERVER_REPLAY_SEEN;
  server_replay_cache_expire(&memory->cache, now_ms);
  server_network_key(sender, network);
  if (memory__over_share(memory, network)) return SERVER_REPLAY_FULL;
  index = server_replay_cache_add(&memory->cache, data, len, now_ms);
  if (index < 0) return SERVER_REPLAY_FULL;
  memory__sweep(memory);
  /* A network that cannot be counted any more is remembered all the same. */
  server_replay_shares_count(&memory->shares, &memory->cache, network, index);
  return SERVER_REPLAY_NEW;
}

int server_replay_memory_renew(server_replay_memory_t* memory, const void* data, size_t len,
                               uint64_t now_ms) {
  int index = server_replay_cache_add(&memory->cache, data, len, now_ms);

  if (index < 0) return UV_ENOBUFS;
  memory__sweep(memory);
  return 0;
}

size_t server_replay_memory_count(const server_replay_memory_t* memory) {
  return memory->cache.count;
}

void server_replay_memory_clear(server_replay_memory_t* memory) {
  server_replay_cache_clear(&memory->cache);
  server_replay_shares_clear(&memory->shares);
  memory->last_bucket = memory->cache.current;
}
