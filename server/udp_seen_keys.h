/* The session keys of UDP and DNS hellos the server has taken, kept while their channel lives and
 * for the idle time after it: a hello that brings keys seen in that time is a replay (our clients
 * draw fresh keys for every channel), refused so that captured datagrams cannot be forwarded
 * again through a second channel. Live channels' keys are held whole; closed ones' go to a replay
 * cache that forgets by time only, so that a flood of hellos cannot push a victim's keys out. */
#ifndef SERVER_UDP_SEEN_KEYS_H_
#define SERVER_UDP_SEEN_KEYS_H_

#include <stdint.h>
#include <uthash.h>

#include "common/crypto.h"
#include "replay_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Closed channels' keys remembered within one idle time at most (per listen address): more than
 * 2,000 channels closing a second for a minute. Beyond, the newest are not remembered. */
#define SERVER_UDP_SEEN_KEYS_MAX 131072

typedef struct server_udp_seen_s {
  uint8_t key_up[DOZE_CRYPTO_KEY_SIZE]; /* table key: the keys' first half identifies them */
  UT_hash_handle hh;
} server_udp_seen_t;

typedef struct server_udp_seen_keys_s {
  server_udp_seen_t* live;      /* uthash by key_up: the keys of open channels */
  server_replay_cache_t closed; /* the keys of channels closed within the keep time */
} server_udp_seen_keys_t;

/* Closed channels' keys are kept `keep_ms`. */
void server_udp_seen_keys_init(server_udp_seen_keys_t* seen, uint64_t keep_ms);

/* Remembers `key_up` for a channel that opens now. Returns the entry, or null when the keys were
 * seen already (a replay) or memory ran out. */
server_udp_seen_t* server_udp_seen_keys_add(server_udp_seen_keys_t* seen, const uint8_t* key_up,
                                            uint64_t now_ms);

/* The entry's channel closed at `now_ms`: its keys are kept for the keep time. Returns 0, or
 * UV_ENOBUFS when too many were kept already and these are forgotten. */
int server_udp_seen_keys_expire(server_udp_seen_keys_t* seen, server_udp_seen_t* entry,
                                uint64_t now_ms);

/* The entry's channel never opened: its keys are forgotten at once. */
void server_udp_seen_keys_forget(server_udp_seen_keys_t* seen, server_udp_seen_t* entry);

/* Forgets everything. */
void server_udp_seen_keys_clear(server_udp_seen_keys_t* seen);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_UDP_SEEN_KEYS_H_ */
