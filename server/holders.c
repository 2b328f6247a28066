/*
 * Keeps a two-level count of held items, clients within networks, for choosing what to evict. Each
 * client record (holder) sits in a hash table by client key and keeps its items in a queue. Each
 * network record sits in another table by network key, with a tally of its clients.
 * server_holders_take makes both records on demand and ranks them, server_holders_give_back lowers
 * the ranks and frees a record whose count falls to zero, and server_holders_victim walks from the
 * busiest network to its busiest client to that client's idlest item.
 */
#include "server/holders.h"

#include <stdlib.h>
#include <string.h>
#include <uv.h>

static server_network_t* holders__network(server_holders_t* holders, const uint8_t* key) {
  server_network_t* network;

  HASH_FIND(hh, holders->network_table, key, SERVER_CLIENT_KEY_SIZE, network);
  /* An existing network is reused; a new one starts at count 0 and counts only once
     server_holders_take ranks it. */
  if (network != NULL) return network;
  network = calloc(1, sizeof(*network));
  if (network == NULL) return NULL;
  memcpy(network->key, key, sizeof(network->key));
  server_tally_member_init(&network->rank);
  server_tally_init(&network->clients);
  HASH_ADD(hh, holders->network_table, key, sizeof(network->key), network);
  return network;
}

static void holders__forget_network(server_holders_t* holders, server_network_t* network) {
  /* The network still holds items through some client, so it is kept. This is called after every
     undone step too, so it frees only a record whose rank never went up or fell back to zero. */
  if (server_tally_count(&network->rank) > 0) return;
  HASH_DEL(holders->network_table, network);
  server_tally_close(&network->clients);
  free(network);
}

static server_holder_t* holders__holder(server_holders_t* holders, server_network_t* network,
                                        const uint8_t* key) {
  server_holder_t* holder;

  HASH_FIND(hh, holders->holder_table, key, SERVER_CLIENT_KEY_SIZE, holder);
  if (holder != NULL) return holder;
  holder = calloc(1, sizeof(*holder));
  if (holder == NULL) return NULL;
  memcpy(holder->key, key, sizeof(holder->key));
  server_tally_member_init(&holder->rank);
  doze_queue_init(&holder->items);
  /* Set once at creation, so that give_back can reach the network without computing its key again. */
  holder->network = network;
  HASH_ADD(hh, holders->holder_table, key, sizeof(holder->key), holder);
  return holder;
}

static void holders__forget_holder(server_holders_t* holders, server_holder_t* holder) {
  if (server_tally_count(&holder->rank) > 0) return;
  HASH_DEL(holders->holder_table, holder);
  free(holder);
}

/* `holder`'s least recently active item other than `newcomer`, the ones that say they were
 * active meanwhile moved to the end as they are found (a few at most). */
static server_held_t* holders__idlest(server_holders_t* holders, server_holder_t* holder,
                                      const server_held_t* newcomer) {
  doze_queue_t* q = doze_queue_head(&holder->items);
  int asked = 0;

  /* Touched items go to the tail, where this walk can reach them again; asking resets what the
     callback reports, so a second ask returns them unless they moved meanwhile. */
  while (q != &holder->items) {
    server_held_t* item = DOZE_CONTAINER_OF(q, server_held_t, link);
    q = q->next;
    if (item == newcomer) continue;
    /* Post-increment lets asked take the values 0 to 7 across eight asks; the ninth candidate
       meets asked == 8 and is returned unasked. Without a callback, the first item other than the
       newcomer is returned. */
    if (holders->active == NULL || asked++ == SERVER_HOLDERS_ASKED_MAX || !holders->active(item))
      return item;
    server_holders_touch(item);
  }
  /* Reached only when the newcomer is the client's one item, or the walk skipped every other item. */
  return NULL;
}

void server_holders_init(server_holders_t* holders, server_holders_active_cb active) {
  memset(holders, 0, sizeof(*holders));
  server_tally_init(&holders->networks);
  holders->active = active;
}

int server_holders_take(server_holders_t* holders, server_held_t* item,
                        const struct sockaddr* addr) {
  uint8_t key[SERVER_CLIENT_KEY_SIZE];
  server_network_t* network;
  server_holder_t* holder;

  server_network_key(addr, key);
  network = holders__network(holders, key);
  if (network == NULL) return UV_ENOMEM;
  /* The same buffer is reused for the client key, because holders__network has already copied the
     network key into its record. */
  server_client_key(addr, key);
  holder = holders__holder(holders, network, key);
  /* A holder that already held items stays; only a fresh one at count 0 is freed, and the same
     goes for the network. */
  if (holder == NULL || server_tally_up(&network->clients, &holder->rank) != 0) {
    if (holder != NULL) holders__forget_holder(holders, holder);
    holders__forget_network(holders, network);
    return UV_ENOMEM;
  }
  if (server_tally_up(&holders->networks, &network->rank) != 0) {
    /* The client rank already went up, so it is lowered before the records are forgotten;
       otherwise the holder would count an item that is not held. */
    server_tally_down(&network->clients, &holder->rank);
    holders__forget_holder(holders, holder);
    holders__forget_network(holders, network);
    return UV_ENOMEM;
  }
  item->holder = holder;
  /* The newcomer goes to the tail, so it is the last item holders__idlest reaches. */
  doze_queue_insert_tail(&holder->items, &item->link);
  holders->total++;
  return 0;
}

void server_holders_touch(server_held_t* item) {
  if (item->holder == NULL) return;
  /* Moving the item to the tail keeps the queue least recently active first, at constant cost. */
  doze_queue_remove(&item->link);
  doze_queue_insert_tail(&item->holder->items, &item->link);
}

void server_holders_give_back(server_holders_t* holders, server_held_t* item) {
  server_holder_t* holder = item->holder;
  server_network_t* network;

  if (holder == NULL) return;
  network = holder->network;
  doze_queue_remove(&item->link);
  /* Clearing holder makes a second give-back, and any later touch, do nothing. */
  item->holder = NULL;
  holders->total--;
  /* The ranks drop before the forget calls, which free a record only at count 0: first the client,
     then its network. */
  server_tally_down(&network->clients, &holder->rank);
  server_tally_down(&holders->networks, &network->rank);
  holders__forget_holder(holders, holder);
  holders__forget_network(holders, network);
}

server_held_t* server_holders_victim(server_holders_t* holders, const server_held_t* newcomer,
                                     int total_max, int per_client_max, int* why) {
  server_holder_t* own = newcomer->holder;
  const server_tally_member_t* avoid;
  server_tally_member_t* top;
  server_network_t* network;

  /* The newcomer is already counted, hence the > test. For example, with per_client_max 1024, a
     take that brings its client to 1025 gives up one of that client's other items. */
  if (server_tally_count(&own->rank) > per_client_max) {
    *why = SERVER_HOLDERS_OVER_OWN;
    return holders__idlest(holders, own, newcomer);
  }
  /* Likewise, with total_max 4096, only a take that brings the total to 4097 picks a victim. */
  if (holders->total <= total_max) return NULL;
  *why = SERVER_HOLDERS_OVER_ALL;
  /* A network or client whose only item is the newcomer has nothing else to give. */
  avoid = server_tally_count(&own->network->rank) == 1 ? &own->network->rank : NULL;
  top = server_tally_top(&holders->networks, avoid);
  /* Nothing can be picked at this level, so there is no victim. */
  if (top == NULL) return NULL;
  network = DOZE_CONTAINER_OF(top, server_network_t, rank);
  avoid = server_tally_count(&own->rank) == 1 ? &own->rank : NULL;
  top = server_tally_top(&network->clients, avoid);
  if (top == NULL) return NULL;
  /* holders__idlest still skips the newcomer, in case the chosen client is its own. */
  return holders__idlest(holders, DOZE_CONTAINER_OF(top, server_holder_t, rank), newcomer);
}

void server_holders_close(server_holders_t* holders) {
  /* Only the top tally is closed here; network and holder records are freed in give_back as their
     counts reach zero. */
  server_tally_close(&holders->networks);
}
