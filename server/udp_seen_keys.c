/*
 * Remembers channel session keys by their first half: open channels' keys sit in a uthash table of
 * heap entries, and closed channels' keys move to a replay cache kept keep_ms and capped at
 * SERVER_UDP_SEEN_KEYS_MAX. Each entry returned by add ends in one expire or forget call, which
 * frees it.
 */
#include "udp_seen_keys.h"

#include <stdlib.h>
#include <string.h>

void server_udp_seen_keys_init(server_udp_seen_keys_t* seen, uint64_t keep_ms) {
  seen->live = NULL;
  server_replay_cache_init(&seen->closed, keep_ms, SERVER_UDP_SEEN_KEYS_MAX);
}

server_udp_seen_t* server_udp_seen_keys_add(server_udp_seen_keys_t* seen, const uint8_t* key_up,
                                            uint64_t now_ms) {
  server_udp_seen_t* entry;

  HASH_FIND(hh, seen->live, key_up, DOZE_CRYPTO_KEY_SIZE, entry);
  /* A key found in either the live table or the closed cache refuses the hello, so null means a
     replay or a failed allocation alike. */
  if (entry != NULL ||
      server_replay_cache_seen(&seen->closed, key_up, DOZE_CRYPTO_KEY_SIZE, now_ms)) {
    return NULL;
  }
  entry = calloc(1, sizeof(*entry));
  if (entry == NULL) return NULL;
  memcpy(entry->key_up, key_up, sizeof(entry->key_up));
  HASH_ADD(hh, seen->live, key_up, sizeof(entry->key_up), entry);
  return entry;
}

int server_udp_seen_keys_expire(server_udp_seen_keys_t* seen, server_udp_seen_t* entry,
                                uint64_t now_ms) {
  int r = server_replay_cache_add(&seen->closed, entry->key_up, sizeof(entry->key_up), now_ms);

  /* The entry leaves the live table and is freed even when the cache could not keep the key. */
  server_udp_seen_keys_forget(seen, entry);
  return r;
}

void server_udp_seen_keys_forget(server_udp_seen_keys_t* seen, server_udp_seen_t* entry) {
  HASH_DEL(seen->live, entry);
  free(entry);
}

void server_udp_seen_keys_clear(server_udp_seen_keys_t* seen) {
  server_udp_seen_t* entry;
  server_udp_seen_t* tmp;

  /* HASH_ITER holds the next entry in tmp, so the loop goes on after the current entry is freed. */
  HASH_ITER(hh, seen->live, entry, tmp) {
    server_udp_seen_keys_forget(seen, entry);
  }
  server_replay_cache_clear(&seen->closed);
}
