/*
 * Counts, for each network key, how many replay-cache entries it put into each cache bucket, each
 * count stamped with the generation the bucket had when it was taken. A count holds only while its
 * stamp matches the bucket's current generation, so emptying a bucket voids every network's counts
 * there without touching any record. Count makes a record on first use, up to records_max; held
 * sums the counts that still hold; sweep frees the records whose sum is zero.
 */
#include "server/replay_shares.h"

#include <stdlib.h>
#include <string.h>
#include <uv.h>

static size_t shares__held(const server_replay_share_t* share, const server_replay_cache_t* cache) {
  size_t held = 0;
  int i;

  for (i = 0; i < SERVER_REPLAY_BUCKETS; i++) {
    /* Counts stamped with a generation the bucket no longer has are skipped: their entries went
       when the bucket was emptied. */
    if (share->generation[i] == server_replay_cache_generation(cache, i)) held += share->count[i];
  }
  return held;
}

void server_replay_shares_init(server_replay_shares_t* shares, size_t records_max) {
  shares->table = NULL;
  shares->records_max = records_max;
}

size_t server_replay_shares_held(const server_replay_shares_t* shares,
                                 const server_replay_cache_t* cache, const uint8_t* key,
                                 int* counted) {
  server_replay_share_t* share;

  HASH_FIND(hh, shares->table, key, SERVER_CLIENT_KEY_SIZE, share);
  *counted = share != NULL;
  return share != NULL ? shares__held(share, cache) : 0;
}

size_t server_replay_shares_networks(const server_replay_shares_t* shares) {
  return HASH_COUNT(shares->table);
}

int server_replay_shares_count(server_replay_shares_t* shares, const server_replay_cache_t* cache,
                               const uint8_t* key, int index) {
  uint32_t generation = server_replay_cache_generation(cache, index);
  server_replay_share_t* share;

  HASH_FIND(hh, shares->table, key, SERVER_CLIENT_KEY_SIZE, share);
  if (share == NULL) {
    /* At records_max no new record is made, while networks already recorded are still counted. */
    if (HASH_COUNT(shares->table) >= shares->records_max) return UV_ENOBUFS;
    share = calloc(1, sizeof(*share));
    if (share == NULL) return UV_ENOBUFS;
    memcpy(share->key, key, sizeof(share->key));
    HASH_ADD(hh, shares->table, key, sizeof(share->key), share);
  }
  /* The bucket was emptied since this count began, so the stale count restarts at zero before this
     entry is added. */
  if (share->generation[index] != generation) {
    share->generation[index] = generation;
    share->count[index] = 0;
  }
  share->count[index]++;
  return 0;
}

void server_replay_shares_sweep(server_replay_shares_t* shares,
                                const server_replay_cache_t* cache) {
  server_replay_share_t* share;
  server_replay_share_t* tmp;

  HASH_ITER(hh, shares->table, share, tmp) {
    /* HASH_ITER keeps the next record in tmp, so the current one can be deleted and freed here. */
    if (shares__held(share, cache) > 0) continue;
    HASH_DEL(shares->table, share);
    free(share);
  }
}

void server_replay_shares_clear(server_replay_shares_t* shares) {
  server_replay_share_t* share;
  server_replay_share_t* tmp;

  HASH_ITER(hh, shares->table, share, tmp) {
    HASH_DEL(shares->table, share);
    free(share);
  }
}
