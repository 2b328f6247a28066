/* Who holds the server's sessions (or one listen address's channels), for fair eviction. Each
 * item is held by a client, and clients by their network (client_key.h). At a client's own cap
 * its idlest item goes; at the cap on all, the idlest item of the client that holds the most
 * within the network that holds the most: whoever holds more than an even share of the cap
 * loses first, and a client at or under its share is never closed for a newcomer from elsewhere.
 * Every step costs the same at any number of items: counts are kept in tallies (tally.h), and
 * each client keeps its items least recently active first. Activity that the owner does not
 * report item by item is asked about, at most a few items a time, when an item is to go. */
#ifndef SERVER_HOLDERS_H_
#define SERVER_HOLDERS_H_

#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>

#include "doze/queue.h"
#include "server/client_key.h"
#include "server/tally.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Items asked about, at most, when one is to go: the rest count as idle. */
#define SERVER_HOLDERS_ASKED_MAX 8

typedef struct server_holder_s server_holder_t;

/* Embedded in a session or channel. */
typedef struct server_held_s {
  doze_queue_t link;       /* in its holder's items, least recently active first */
  server_holder_t* holder; /* null while not held */
} server_held_t;

typedef struct server_network_s {
  uint8_t key[SERVER_CLIENT_KEY_SIZE];
  server_tally_member_t rank; /* in the holders' networks, by items held */
  server_tally_t clients;     /* its clients, by items held */
  UT_hash_handle hh;
} server_network_t;

struct server_holder_s {
  uint8_t key[SERVER_CLIENT_KEY_SIZE];
  server_tally_member_t rank; /* in its network's clients */
  doze_queue_t items;         /* server_held_t, least recently active first */
  server_network_t* network;
  UT_hash_handle hh;
};

/* Whether `item` moved anything since it was last asked; the answer resets what it tells. */
typedef int (*server_holders_active_cb)(server_held_t* item);

typedef struct server_holders_s {
  /* read-only */
  int total; /* items held */
  /* private */
  server_tally_t networks;
  server_network_t* network_table; /* uthash by key */
  server_holder_t* holder_table;   /* uthash by key */
  server_holders_active_cb active; /* may be null: items report their activity themselves */
} server_holders_t;

enum {
  SERVER_HOLDERS_OVER_OWN = 1, /* the newcomer's client is over its own cap */
  SERVER_HOLDERS_OVER_ALL = 2, /* the cap on all is reached */
};

void server_holders_init(server_holders_t* holders, server_holders_active_cb active);

/* Counts `item` for the client of `addr` (IPv4 or IPv6), as its most recently active. Returns 0,
 * or UV_ENOMEM (then it is not held). */
int server_holders_take(server_holders_t* holders, server_held_t* item,
                        const struct sockaddr* addr);

/* `item` was active now: it goes last among its client's items to be closed. */
void server_holders_touch(server_held_t* item);

/* `item` is no longer held; doing so twice does nothing. */
void server_holders_give_back(server_holders_t* holders, server_held_t* item);

/* The items `item`'s client holds. */
static inline int server_holders_count(const server_held_t* item) {
  return item->holder != NULL ? server_tally_count(&item->holder->rank) : 0;
}

/* The item to close so that `newcomer`, just taken, fits the caps: its client's idlest when that
 * client holds more than `per_client_max`; else, when more than `total_max` are held, the idlest
 * of the client holding the most within the network holding the most; the newcomer itself never.
 * `why` is set to SERVER_HOLDERS_OVER_*. Null when the caps hold. */
server_held_t* server_holders_victim(server_holders_t* holders, const server_held_t* newcomer,
                                     int total_max, int per_client_max, int* why);

/* Frees what is left; every item must have been given back. */
void server_holders_close(server_holders_t* holders);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_HOLDERS_H_ */
