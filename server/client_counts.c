#include "client_counts.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

static void client__key(const struct sockaddr* addr, uint8_t key[16]) {
  memset(key, 0, 16);
  if (addr->sa_family == AF_INET) {
    key[10] = 0xff;
    key[11] = 0xff;
    memcpy(key + 12, &((const struct sockaddr_in*)addr)->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    memcpy(key, &((const struct sockaddr_in6*)addr)->sin6_addr, 8);
  }
}

void server_client_counts_init(server_client_counts_t* counts) {
  counts->table = NULL;
}

server_client_t* server_client_counts_take(server_client_counts_t* counts,
                                           const struct sockaddr* addr) {
  server_client_t* client;
  uint8_t key[16];

  client__key(addr, key);
  HASH_FIND(hh, counts->table, key, sizeof(key), client);
  if (client == NULL) {
    client = calloc(1, sizeof(*client));
    if (client == NULL) return NULL;
    memcpy(client->key, key, sizeof(key));
    HASH_ADD(hh, counts->table, key, sizeof(client->key), client);
  }
  client->count++;
  return client;
}

void server_client_counts_give_back(server_client_counts_t* counts, server_client_t* client) {
  if (--client->count > 0) return;
  HASH_DEL(counts->table, client);
  free(client);
}
