/* How many sessions or channels each client holds, so that one client's flood is capped on its
 * own and evicts its own. A client is an IPv4 address, or an IPv6 /64: one host commonly holds a
 * whole /64, and counting its addresses one by one would cap nobody. */
#ifndef SERVER_CLIENT_COUNTS_H_
#define SERVER_CLIENT_COUNTS_H_

#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct server_client_s {
  uint8_t key[16]; /* IPv4 mapped, or the IPv6 /64 with the rest zero */
  int count;       /* sessions or channels held */
  UT_hash_handle hh;
} server_client_t;

typedef struct server_client_counts_s {
  server_client_t* table; /* uthash by key; a client is in it while it holds anything */
} server_client_counts_t;

void server_client_counts_init(server_client_counts_t* counts);

/* Counts one more for the client of `addr` (IPv4 or IPv6). Returns its record, or null when
 * memory ran out. */
server_client_t* server_client_counts_take(server_client_counts_t* counts,
                                           const struct sockaddr* addr);

/* Counts one less for `client`, which is freed at 0. */
void server_client_counts_give_back(server_client_counts_t* counts, server_client_t* client);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_CLIENT_COUNTS_H_ */
