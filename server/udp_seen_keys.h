/* The session keys of UDP and DNS hellos the server has taken, kept while their channel lives and
 * for the idle time after it: a hello that brings keys seen in that time is a replay (our clients
 * draw fresh keys for every channel), refused so that captured datagrams cannot be forwarded
 * again through a second channel. */
#ifndef SERVER_UDP_SEEN_KEYS_H_
#define SERVER_UDP_SEEN_KEYS_H_

#include <stdint.h>
#include <uthash.h>

#include "common/crypto.h"
#include "common/queue.h"

/* Keys remembered at most; beyond, those whose channel closed longest ago are forgotten first. */
#define SERVER_UDP_SEEN_KEYS_MAX 65536

typedef struct server_udp_seen_s {
  uint8_t key_up[DOZE_CRYPTO_KEY_SIZE]; /* table key: the keys' first half identifies them */
  uint64_t forget_at_ms;                /* loop time to forget them; 0 while the channel lives */
  doze_queue_t link;                    /* in the expiring queue once the channel closed */
  UT_hash_handle hh;
} server_udp_seen_t;

typedef struct server_udp_seen_keys_s {
  server_udp_seen_t* table; /* uthash by key_up */
  doze_queue_t expiring;    /* closed channels' keys, soonest forgotten first */
} server_udp_seen_keys_t;

void server_udp_seen_keys_init(server_udp_seen_keys_t* seen);

/* Remembers `key_up` for a channel that opens now. Returns the entry, or null when the keys were
 * seen already (a replay) or memory ran out. */
server_udp_seen_t* server_udp_seen_keys_add(server_udp_seen_keys_t* seen, const uint8_t* key_up,
                                            uint64_t now_ms);

/* The entry's channel closed: the keys are forgotten `keep_ms` from `now_ms`. */
void server_udp_seen_keys_expire(server_udp_seen_keys_t* seen, server_udp_seen_t* entry,
                                 uint64_t now_ms, uint64_t keep_ms);

/* Forgets everything. */
void server_udp_seen_keys_clear(server_udp_seen_keys_t* seen);

#endif /* SERVER_UDP_SEEN_KEYS_H_ */
