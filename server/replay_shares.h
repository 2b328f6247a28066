/* How many of the replay memory's entries each network (client_key.h) put there within the
 * window, so that once the memory fills up the networks that filled it can be told from the rest.
 * Counts follow the cache's buckets: an entry counts while the bucket it went into keeps its
 * generation. At most `records_max` networks are counted; a sweep drops those whose entries have
 * all gone. */
#ifndef SERVER_REPLAY_SHARES_H_
#define SERVER_REPLAY_SHARES_H_

#include <stddef.h>
#include <stdint.h>
#include <uthash.h>

#include "server/client_key.h"
#include "server/replay_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct server_replay_share_s {
  uint8_t key[SERVER_CLIENT_KEY_SIZE];
  uint32_t generation[SERVER_REPLAY_BUCKETS]; /* of the bucket when count was taken */
  uint32_t count[SERVER_REPLAY_BUCKETS];
  UT_hash_handle hh;
} server_replay_share_t;

typedef struct server_replay_shares_s {
  server_replay_share_t* table; /* uthash by key */
  size_t records_max;
} server_replay_shares_t;

void server_replay_shares_init(server_replay_shares_t* shares, size_t records_max);

/* The entries of network `key` within the window, and whether it is counted at all. */
size_t server_replay_shares_held(const server_replay_shares_t* shares,
                                 const server_replay_cache_t* cache, const uint8_t* key,
                                 int* counted);

/* The networks counted (some may hold nothing since the last sweep). */
size_t server_replay_shares_networks(const server_replay_shares_t* shares);

/* Counts one entry of network `key` in bucket `index` of `cache`. Returns 0, or UV_ENOBUFS when
 * the network is not counted yet and no more are (or memory ran out). */
int server_replay_shares_count(server_replay_shares_t* shares, const server_replay_cache_t* cache,
                               const uint8_t* key, int index);

/* Forgets the networks that hold nothing any more. */
void server_replay_shares_sweep(server_replay_shares_t* shares, const server_replay_cache_t* cache);

void server_replay_shares_clear(server_replay_shares_t* shares);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_REPLAY_SHARES_H_ */
