#include "replay_cache.h"

#include <sodium.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

/* The first size a bucket takes: small, since most servers see few entries. */
#define REPLAY_FIRST_SIZE 64

static uint64_t replay__fingerprint(const server_replay_cache_t* cache, const void* data,
                                    size_t len) {
  uint8_t hash[crypto_shorthash_BYTES];
  uint64_t fingerprint;

  crypto_shorthash(hash, data, len, cache->key);
  memcpy(&fingerprint, hash, sizeof(fingerprint));
  return fingerprint != 0 ? fingerprint : 1; /* 0 marks an empty slot */
}

static int replay__find(const server_replay_bucket_t* bucket, uint64_t fingerprint) {
  uint32_t mask = bucket->size - 1;
  uint32_t i;

  if (bucket->size == 0) return 0;
  for (i = (uint32_t)fingerprint & mask; bucket->slots[i] != 0; i = (i + 1) & mask) {
    if (bucket->slots[i] == fingerprint) return 1;
  }
  return 0;
}

static void replay__put(server_replay_bucket_t* bucket, uint64_t fingerprint) {
  uint32_t mask = bucket->size - 1;
  uint32_t i;

  for (i = (uint32_t)fingerprint & mask; bucket->slots[i] != 0; i = (i + 1) & mask) {
    if (bucket->slots[i] == fingerprint) return;
  }
  bucket->slots[i] = fingerprint;
  bucket->count++;
}

/* Doubles the bucket's slots, keeping it at most half full. Returns 0 or UV_ENOMEM. */
static int replay__grow(server_replay_bucket_t* bucket) {
  server_replay_bucket_t grown = *bucket;
  uint32_t i;

  grown.size = bucket->size == 0 ? REPLAY_FIRST_SIZE : bucket->size * 2;
  grown.slots = calloc(grown.size, sizeof(*grown.slots));
  if (grown.slots == NULL) return UV_ENOMEM;
  grown.count = 0;
  for (i = 0; i < bucket->size; i++) {
    if (bucket->slots[i] != 0) replay__put(&grown, bucket->slots[i]);
  }
  free(bucket->slots);
  *bucket = grown;
  return 0;
}

static void replay__empty(server_replay_bucket_t* bucket) {
  free(bucket->slots);
  memset(bucket, 0, sizeof(*bucket));
}

/* Whether everything in `bucket` is older than the window at `now_ms`. */
static int replay__expired(const server_replay_cache_t* cache, const server_replay_bucket_t* bucket,
                           uint64_t now_ms) {
  return bucket->count == 0 || now_ms >= bucket->start_ms + cache->bucket_ms + cache->window_ms;
}

/* Moves on to a fresh bucket once the current one has had its time. The one it reuses was
 * current SERVER_REPLAY_BUCKETS - 1 turns ago, each at least bucket_ms long: its entries are
 * older than the window. */
static server_replay_bucket_t* replay__current(server_replay_cache_t* cache, uint64_t now_ms) {
  server_replay_bucket_t* bucket = &cache->buckets[cache->current];

  if (bucket->count > 0 && now_ms >= bucket->start_ms + cache->bucket_ms) {
    cache->current = (cache->current + 1) % SERVER_REPLAY_BUCKETS;
    bucket = &cache->buckets[cache->current];
    replay__empty(bucket);
  }
  if (bucket->count == 0) bucket->start_ms = now_ms;
  return bucket;
}

void server_replay_cache_init(server_replay_cache_t* cache, uint64_t window_ms,
                              uint32_t entries_max) {
  memset(cache, 0, sizeof(*cache));
  cache->window_ms = window_ms;
  cache->bucket_ms = (window_ms + SERVER_REPLAY_BUCKETS - 3) / (SERVER_REPLAY_BUCKETS - 2);
  if (cache->bucket_ms == 0) cache->bucket_ms = 1;
  cache->bucket_max = entries_max / (SERVER_REPLAY_BUCKETS - 2) + 1;
  randombytes_buf(cache->key, sizeof(cache->key));
}

int server_replay_cache_seen(server_replay_cache_t* cache, const void* data, size_t len,
                             uint64_t now_ms) {
  uint64_t fingerprint = replay__fingerprint(cache, data, len);
  int i;

  for (i = 0; i < SERVER_REPLAY_BUCKETS; i++) {
    const server_replay_bucket_t* bucket = &cache->buckets[i];
    if (!replay__expired(cache, bucket, now_ms) && replay__find(bucket, fingerprint)) return 1;
  }
  return 0;
}

int server_replay_cache_add(server_replay_cache_t* cache, const void* data, size_t len,
                            uint64_t now_ms) {
  server_replay_bucket_t* bucket = replay__current(cache, now_ms);

  if (bucket->count >= cache->bucket_max) return UV_ENOBUFS;
  if (bucket->count * 2 >= bucket->size && replay__grow(bucket) != 0) return UV_ENOBUFS;
  replay__put(bucket, replay__fingerprint(cache, data, len));
  return 0;
}

void server_replay_cache_clear(server_replay_cache_t* cache) {
  int i;

  for (i = 0; i < SERVER_REPLAY_BUCKETS; i++) replay__empty(&cache->buckets[i]);
  cache->current = 0;
}
