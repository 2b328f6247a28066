/*
 * A uthash table of per-client counters keyed by the 16 bytes server_client_key derives from an
 * address. Take creates a record at its first use and counts up, and give_back counts down and
 * frees it at zero, so a record pointer stays valid only while its count is above zero.
 */
#include "client_counts.h"

#include "client_key.h"

#include <stdlib.h>
#include <string.h>

void server_client_counts_init(server_client_counts_t* counts) {
  counts->table = NULL;
}

server_client_t* server_client_counts_take(server_client_counts_t* counts,
                                           const struct sockaddr* addr) {
  server_client_t* client;
  uint8_t key[16];

  server_client_key(addr, key);
  HASH_FIND(hh, counts->table, key, sizeof(key), client);
  if (client == NULL) {
    /* calloc starts the count and the hash handle at zero. */
    client = calloc(1, sizeof(*client));
    if (client == NULL) return NULL;
    memcpy(client->key, key, sizeof(key));
    HASH_ADD(hh, counts->table, key, sizeof(client->key), client);
  }
  client->count++;
  return client;
}

void server_client_counts_give_back(server_client_counts_t* counts, server_client_t* client) {
  /* Each call must match one earlier take on the same table; the record is unlinked before it is
     freed. */
  if (--client->count > 0) return;
  HASH_DEL(counts->table, client);
  free(client);
}
