#include "server/replay_cache.h"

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

/* Doubles the bucket's slots, if the memory bound leaves room for the new ones beside the old.
 * Returns 0, or UV_ENOBUFS. */
static int replay__grow(server_replay_cache_t* cache, server_replay_bucket_t* bucket) {
  server_replay_bucket_t grown = *bucket;
  uint32_t i;

  grown.size = bucket->size == 0 ? REPLAY_FIRST_SIZE : bucket->size * 2;
  if (grown.size <= bucket->size || cache->slots + grown.size > cache->slots_max) return UV_ENOBUFS;
  grown.slots = calloc(grown.size, sizeof(*grown.slots));
  if (grown.slots == NULL) return UV_ENOBUFS;
  grown.count = 0;
  for (i = 0; i < bucket->size; i++) {
    if (bucket->slots[i] != 0) replay__put(&grown, bucket->slots[i]);
  }
  free(bucket->slots);
  cache->slots += grown.size - bucket->size;
  *bucket = grown;
  return 0;
}

static void replay__empty(server_replay_cache_t* cache, server_replay_bucket_t* bucket) {
  uint32_t generation = bucket->generation + 1;

  cache->count -= bucket->count;
  cache->slots -= bucket->size;
  free(bucket->slots);
  memset(bucket, 0, sizeof(*bucket));
  bucket->generation = generation;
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
  server_replay_bucket_t* bucket;

  server_replay_cache_expire(cache, now_ms);
  bucket = &cache->buckets[cache->current];
  if (bucket->count > 0 && now_ms >= bucket->start_ms + cache->bucket_ms) {
    cache->current = (cache->current + 1) % SERVER_REPLAY_BUCKETS;
    bucket = &cache->buckets[cache->current];
    replay__empty(cache, bucket);
  }
  if (bucket->count == 0) bucket->start_ms = now_ms;
  return bucket;
}

/* The buckets the window has left behind go at once, so that their memory serves new entries. */
void server_replay_cache_expire(server_replay_cache_t* cache, uint64_t now_ms) {
  int i;

  for (i = 0; i < SERVER_REPLAY_BUCKETS; i++) {
    server_replay_bucket_t* bucket = &cache->buckets[i];
    if (bucket->size > 0 && replay__expired(cache, bucket, now_ms)) replay__empty(cache, bucket);
  }
}

size_t server_replay_cache_room(const server_replay_cache_t* cache) {
  const server_replay_bucket_t* bucket = &cache->buckets[cache->current];
  uint64_t size = bucket->size;
  uint64_t slots = cache->slots;
  uint64_t room = size * 3 / 4 - bucket->count;

  /* Each doubling needs the new slots beside the old ones, and then frees the old. */
  for (;;) {
    uint64_t grown = size == 0 ? REPLAY_FIRST_SIZE : size * 2;
    if (grown > UINT32_MAX || slots + grown > cache->slots_max) break;
    slots += grown - size;
    room += grown * 3 / 4 - size * 3 / 4;
    size = grown;
  }
  return (size_t)room;
}

void server_replay_cache_init(server_replay_cache_t* cache, uint64_t window_ms, size_t bytes_max) {
  memset(cache, 0, sizeof(*cache));
  cache->window_ms = window_ms;
  cache->bucket_ms = (window_ms + SERVER_REPLAY_BUCKETS - 3) / (SERVER_REPLAY_BUCKETS - 2);
  if (cache->bucket_ms == 0) cache->bucket_ms = 1;
  cache->slots_max = bytes_max / SERVER_REPLAY_SLOT_BYTES;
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
  uint32_t before;

  if ((uint64_t)(bucket->count + 1) * 4 > (uint64_t)bucket->size * 3 &&
      replay__grow(cache, bucket) != 0)
    return UV_ENOBUFS;
  before = bucket->count;
  replay__put(bucket, replay__fingerprint(cache, data, len));
  cache->count += bucket->count - before;
  return cache->current;
}

uint32_t server_replay_cache_generation(const server_replay_cache_t* cache, int index) {
  return cache->buckets[index].generation;
}

void server_replay_cache_clear(server_replay_cache_t* cache) {
  int i;

  for (i = 0; i < SERVER_REPLAY_BUCKETS; i++) replay__empty(cache, &cache->buckets[i]);
  cache->current = 0;
}
