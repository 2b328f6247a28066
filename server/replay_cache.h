/* What the server has seen lately, remembered by time and not by count: a flood of new entries
 * cannot push an entry out before its window has passed. Entries are 64-bit keyed fingerprints
 * (SipHash with a key drawn at init, so that nobody can aim at a collision) kept in time buckets;
 * a bucket is dropped whole once everything in it is older than the window. Memory grows with
 * use up to a fixed number of bytes, the tables of every bucket together (a growing table's old
 * and new slots included); an entry that does not fit is not remembered, and the caller is
 * told. */
#ifndef SERVER_REPLAY_CACHE_H_
#define SERVER_REPLAY_CACHE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buckets in all; two of them are the margin that lets one be dropped whole. */
#define SERVER_REPLAY_BUCKETS 8
/* A fingerprint's slot; tables are kept at most three quarters full. */
#define SERVER_REPLAY_SLOT_BYTES 8

typedef struct server_replay_bucket_s {
  uint64_t start_ms;   /* loop time of its first entry */
  uint64_t* slots;     /* open addressing; 0 is an empty slot */
  uint32_t size;       /* slots, a power of two; 0 before the first entry */
  uint32_t count;      /* entries */
  uint32_t generation; /* changes whenever the bucket is emptied */
} server_replay_bucket_t;

typedef struct server_replay_cache_s {
  /* read-only */
  size_t count; /* entries in buckets still within the window */
  /* private */
  uint64_t window_ms;
  uint64_t bucket_ms;
  size_t slots_max; /* the memory bound, in slots */
  size_t slots;     /* slots allocated */
  uint8_t key[16];
  int current; /* the bucket entries go into */
  server_replay_bucket_t buckets[SERVER_REPLAY_BUCKETS];
} server_replay_cache_t;

/* An empty cache that remembers each entry for at least `window_ms` (from when it was added) in
 * at most `bytes_max` bytes of tables. Allocates nothing yet. */
void server_replay_cache_init(server_replay_cache_t* cache, uint64_t window_ms, size_t bytes_max);

/* Whether `data` was added within the window before `now_ms`. */
int server_replay_cache_seen(server_replay_cache_t* cache, const void* data, size_t len,
                             uint64_t now_ms);

/* Remembers `data` from `now_ms` on (times never go back). Returns the index of the bucket it
 * went into, or UV_ENOBUFS when the memory cannot hold it (or ran out): then it is not
 * remembered. */
int server_replay_cache_add(server_replay_cache_t* cache, const void* data, size_t len,
                            uint64_t now_ms);

/* Drops what the window has left behind by `now_ms`, so that `count` and the room are current. */
void server_replay_cache_expire(server_replay_cache_t* cache, uint64_t now_ms);

/* How many more entries the cache can take before the memory bound refuses one, as its tables
 * stand: the current bucket's, grown as far as the bound lets it. */
size_t server_replay_cache_room(const server_replay_cache_t* cache);

/* The generation of bucket `index`: entries counted in it under another generation are gone. */
uint32_t server_replay_cache_generation(const server_replay_cache_t* cache, int index);

/* Frees everything; the cache is empty again and may be used on. */
void server_replay_cache_clear(server_replay_cache_t* cache);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_REPLAY_CACHE_H_ */
