#include "udp_seen_keys.h"

#include <stdlib.h>
#include <string.h>

static void seen__forget(server_udp_seen_keys_t* seen, server_udp_seen_t* entry) {
  HASH_DEL(seen->table, entry);
  doze_queue_remove(&entry->link);
  free(entry);
}

/* Forgets the keys whose time is up, and while the table is full the ones that are due soonest. */
static void seen__prune(server_udp_seen_keys_t* seen, uint64_t now_ms) {
  while (!doze_queue_empty(&seen->expiring)) {
    server_udp_seen_t* oldest =
        DOZE_CONTAINER_OF(doze_queue_head(&seen->expiring), server_udp_seen_t, link);
    if (oldest->forget_at_ms > now_ms && HASH_COUNT(seen->table) < SERVER_UDP_SEEN_KEYS_MAX) {
      return;
    }
    seen__forget(seen, oldest);
  }
}

void server_udp_seen_keys_init(server_udp_seen_keys_t* seen) {
  seen->table = NULL;
  doze_queue_init(&seen->expiring);
}

server_udp_seen_t* server_udp_seen_keys_add(server_udp_seen_keys_t* seen, const uint8_t* key_up,
                                            uint64_t now_ms) {
  server_udp_seen_t* entry;

  seen__prune(seen, now_ms);
  HASH_FIND(hh, seen->table, key_up, DOZE_CRYPTO_KEY_SIZE, entry);
  if (entry != NULL) return NULL;
  entry = calloc(1, sizeof(*entry));
  if (entry == NULL) return NULL;
  memcpy(entry->key_up, key_up, sizeof(entry->key_up));
  doze_queue_init(&entry->link);
  HASH_ADD(hh, seen->table, key_up, sizeof(entry->key_up), entry);
  return entry;
}

void server_udp_seen_keys_expire(server_udp_seen_keys_t* seen, server_udp_seen_t* entry,
                                 uint64_t now_ms, uint64_t keep_ms) {
  /* Every entry waits as long, so the queue stays in the order its entries are due. */
  entry->forget_at_ms = now_ms + keep_ms;
  doze_queue_insert_tail(&seen->expiring, &entry->link);
}

void server_udp_seen_keys_clear(server_udp_seen_keys_t* seen) {
  server_udp_seen_t* entry;
  server_udp_seen_t* tmp;

  HASH_ITER(hh, seen->table, entry, tmp) {
    seen__forget(seen, entry);
  }
}
