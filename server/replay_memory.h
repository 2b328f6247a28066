/* The server's memory of greetings, channel hellos and pings against replays: one for the whole
 * server, whichever listen address or credential they came with. Within its bounds an entry stays
 * for its whole window, whatever arrives after it. When a flood fills it, nothing is forgotten
 * early: past three quarters of what it can hold, the networks (client_key.h) that hold more than
 * their share of it are refused, and once it is full everyone is; the caller treats a refusal as a
 * replay. This is the whole interface a shared store would have to offer. */
#ifndef SERVER_REPLAY_MEMORY_H_
#define SERVER_REPLAY_MEMORY_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "server/replay_cache.h"
#include "server/replay_shares.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Networks counted at most (some 140 bytes each); beyond, a new network counts as one over its
 * share. */
#define SERVER_REPLAY_NETWORKS_MAX 65536

enum {
  SERVER_REPLAY_NEW = 0,  /* not seen within the window: remembered from now */
  SERVER_REPLAY_SEEN = 1, /* seen within the window: a replay */
  SERVER_REPLAY_FULL = 2, /* not seen, but cannot be remembered for its sender: refused */
};

typedef struct server_replay_memory_s {
  /* private */
  server_replay_cache_t cache;
  server_replay_shares_t shares;
  int last_bucket; /* the cache's current bucket at the last sweep of the shares */
} server_replay_memory_t;

/* An empty memory of `window_ms` in at most `bytes_max` bytes of tables (the shares' records come
 * on top). Allocates nothing yet. */
void server_replay_memory_init(server_replay_memory_t* memory, uint64_t window_ms,
                               size_t bytes_max);

/* Looks `data` up and, if it was not seen, remembers it from `now_ms` on for the network of
 * `sender`. Returns SERVER_REPLAY_NEW, _SEEN or _FULL. */
int server_replay_memory_take(server_replay_memory_t* memory, const void* data, size_t len,
                              const struct sockaddr* sender, uint64_t now_ms);

/* Remembers `data`, taken before, again from `now_ms` on: a channel's keys while it lives and at
 * its close. Counts against nobody's share. Returns 0, or UV_ENOBUFS when the memory is full (then
 * every new hello is refused anyway). */
int server_replay_memory_renew(server_replay_memory_t* memory, const void* data, size_t len,
                               uint64_t now_ms);

/* Entries held now. */
size_t server_replay_memory_count(const server_replay_memory_t* memory);

/* Frees everything; the memory is empty again and may be used on. */
void server_replay_memory_clear(server_replay_memory_t* memory);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_REPLAY_MEMORY_H_ */
