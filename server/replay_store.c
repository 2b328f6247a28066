#include "server/replay_store.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "doze/log.h"
#include "server/replay_memory.h"
#include "server/server_log.h"
#include "server/store_events.h"

enum {
  STORE_LOOKUP = 0, /* SET NX: whether it was there */
  STORE_WRITE = 1,  /* SET, or SET NX from the backlog: the answer does not matter */
  STORE_SELECT = 2, /* the database, before anything else */
};

#define STORE_KEY_SIZE \
  (sizeof(SERVER_REPLAY_STORE_KEY_PREFIX) - 1 + SERVER_REPLAY_STORE_FINGERPRINT_SIZE)
#define STORE_WHY_SIZE 160

static void store__connect(server_replay_store_t* store);
static void store__retry_cb(uv_timer_t* timer);

/* The same for every server of the fleet, and for every restart: a plain hash of the bytes. */
static void store__fingerprint(const void* data, size_t len,
                               uint8_t out[SERVER_REPLAY_STORE_FINGERPRINT_SIZE]) {
  crypto_generichash(out, SERVER_REPLAY_STORE_FINGERPRINT_SIZE, data, len, NULL, 0);
}

static uint64_t store__jittered(uint64_t ms) {
  return ms + randombytes_uniform((uint32_t)(ms / 4) + 1);
}

/* Remembers a fingerprint the store was not told, the oldest going when the backlog is full. */
static void store__keep(server_replay_store_t* store, const uint8_t* fingerprint,
                        uint64_t recorded_ms) {
  server_replay_unsent_t* unsent;

  if (store->state == SERVER_REPLAY_STORE_CLOSED) return;
  if (store->backlog == NULL) {
    store->backlog = calloc(SERVER_REPLAY_STORE_BACKLOG_MAX, sizeof(*store->backlog));
    if (store->backlog == NULL) {
      store->counts[SERVER_REPLAY_STORE_BACKLOG_DROPPED]++;
      return;
    }
  }
  if (store->backlog_count == SERVER_REPLAY_STORE_BACKLOG_MAX) {
    DOZE_LOG_WARN_LIMITED(
        "The replay store's backlog holds %d fingerprints: the oldest is not written to the store",
        SERVER_REPLAY_STORE_BACKLOG_MAX);
    store->counts[SERVER_REPLAY_STORE_BACKLOG_DROPPED]++;
    store->backlog_head = (store->backlog_head + 1) % SERVER_REPLAY_STORE_BACKLOG_MAX;
    store->backlog_count--;
  }
  unsent = &store->backlog[(store->backlog_head + store->backlog_count) %
                           SERVER_REPLAY_STORE_BACKLOG_MAX];
  memcpy(unsent->fingerprint, fingerprint, sizeof(unsent->fingerprint));
  unsent->recorded_ms = recorded_ms;
  store->backlog_count++;
}

/* The connection is gone or unusable: the local memory decides alone until the next one, made
 * after the back-off. Logged once per outage. */
static void store__down(server_replay_store_t* store, const char* why) {
  if (store->state == SERVER_REPLAY_STORE_WAITING || store->state == SERVER_REPLAY_STORE_CLOSED)
    return;
  store->state = SERVER_REPLAY_STORE_WAITING;
  store->context = NULL;
  if (!store->outage_logged) {
    DOZE_LOG_WARN(
        "The replay store %s is unreachable (%s): this server's own memory alone refuses replays "
        "until it answers again",
        store->address.text, why);
    store->outage_logged = 1;
  }
  uv_timer_start(&store->retry, store__retry_cb, store__jittered(store->retry_ms), 0);
  store->retry_ms *= 2;
  if (store->retry_ms > SERVER_REPLAY_STORE_RETRY_MAX_MS)
    store->retry_ms = SERVER_REPLAY_STORE_RETRY_MAX_MS;
}

/* Ends the connection: every command in flight is answered with nothing, at once. */
static void store__drop(server_replay_store_t* store, const char* why) {
  redisAsyncContext* context = store->context;

  store__down(store, why);
  if (context != NULL) redisAsyncFree(context);
}

static void store__deadline_cb(uv_timer_t* timer);

static void store__watch_deadline(server_replay_store_t* store) {
  uint64_t now = uv_now(store->loop);
  uint64_t deadline;

  if (store->state == SERVER_REPLAY_STORE_CLOSED) return;
  if (store->pending_count == 0) {
    uv_timer_stop(&store->deadline);
    return;
  }
  deadline = store->pending[store->pending_head].deadline_ms;
  uv_timer_start(&store->deadline, store__deadline_cb, deadline > now ? deadline - now : 0, 0);
}

static void store__reply_cb(redisAsyncContext* context, void* reply, void* privdata);

/* The next free command slot, filled for `kind`, or null when all are in flight. */
static server_replay_command_t* store__slot(server_replay_store_t* store, int kind,
                                            uint64_t timeout_ms) {
  server_replay_command_t* command;

  if (store->pending_count == SERVER_REPLAY_STORE_PENDING_MAX) return NULL;
  command = &store->pending[(store->pending_head + store->pending_count) %
                            SERVER_REPLAY_STORE_PENDING_MAX];
  memset(command, 0, sizeof(*command));
  command->kind = kind;
  command->deadline_ms = uv_now(store->loop) + timeout_ms;
  return command;
}

/* The command in `slot` was handed to the library: it is in flight until answered. */
static void store__sent(server_replay_store_t* store) {
  if (store->pending_count++ == 0) store__watch_deadline(store);
}

/* Sends SET for `fingerprint` with a time to live of `ttl_ms`, NX unless `renew`. Returns the
 * command in flight, or null when it could not be sent. */
static server_replay_command_t* store__send(server_replay_store_t* store, int kind,
                                            const uint8_t* fingerprint, uint64_t recorded_ms,
                                            uint64_t ttl_ms, int renew) {
  server_replay_command_t* command;
  char key[STORE_KEY_SIZE];

  if (store->state != SERVER_REPLAY_STORE_READY) return NULL;
  command = store__slot(store, kind, store->timeout_ms);
  if (command == NULL) return NULL;
  command->recorded_ms = recorded_ms;
  memcpy(command->fingerprint, fingerprint, sizeof(command->fingerprint));
  memcpy(key, SERVER_REPLAY_STORE_KEY_PREFIX, sizeof(SERVER_REPLAY_STORE_KEY_PREFIX) - 1);
  memcpy(key + sizeof(SERVER_REPLAY_STORE_KEY_PREFIX) - 1, fingerprint,
         SERVER_REPLAY_STORE_FINGERPRINT_SIZE);
  if (redisAsyncCommand(store->context, store__reply_cb, command,
                        renew ? "SET %b 1 PX %llu" : "SET %b 1 NX PX %llu", key, sizeof(key),
                        (unsigned long long)ttl_ms) != REDIS_OK) {
    return NULL;
  }
  store__sent(store);
  return command;
}

/* Writes what waits in the backlog, for what is left of its window, while the store has room. */
static void store__drain(server_replay_store_t* store) {
  uint64_t now = uv_now(store->loop);

  while (store->backlog_count > 0 && store->state == SERVER_REPLAY_STORE_READY &&
         store->pending_count < SERVER_REPLAY_STORE_PENDING_MAX / 2) {
    server_replay_unsent_t unsent = store->backlog[store->backlog_head];
    uint64_t age = now - unsent.recorded_ms;

    store->backlog_head = (store->backlog_head + 1) % SERVER_REPLAY_STORE_BACKLOG_MAX;
    store->backlog_count--;
    if (age >= store->window_ms) continue;
    if (store__send(store, STORE_WRITE, unsent.fingerprint, unsent.recorded_ms,
                    store->window_ms - age, 0) == NULL) {
      store__keep(store, unsent.fingerprint, unsent.recorded_ms);
      return;
    }
  }
}

/* The store answers as it should: the outage, if any, is over. */
static void store__back(server_replay_store_t* store) {
  if (store->outage_logged || !store->announced) {
    SERVER_LOG_INFO("The replay store %s is %s", store->address.text,
                    store->announced ? "back" : "in use");
  }
  store->announced = 1;
  store->outage_logged = 0;
  store->on_probation = 0;
  store->retry_ms = SERVER_REPLAY_STORE_RETRY_MIN_MS;
}

/* The database is chosen: fingerprints go to the store from now on. One that was too slow last
 * time is back only once it answers one in time. */
static void store__ready(server_replay_store_t* store) {
  uv_timer_stop(&store->retry);
  store->state = SERVER_REPLAY_STORE_READY;
  store->counts[SERVER_REPLAY_STORE_CONNECTIONS]++;
  if (!store->on_probation) store__back(store);
  store__drain(store);
}

static void store__reply_cb(redisAsyncContext* context, void* reply, void* privdata) {
  server_replay_store_t* store = context->data;
  server_replay_command_t done = *(server_replay_command_t*)privdata;
  const redisReply* answer = reply;
  int result = SERVER_REPLAY_NEW;

  /* The store answers in order, so the answer is the oldest command's. */
  DOZE_ASSERT(privdata == &store->pending[store->pending_head]);
  store->pending_head = (store->pending_head + 1) % SERVER_REPLAY_STORE_PENDING_MAX;
  store->pending_count--;
  store__watch_deadline(store);

  if (answer == NULL) {
    /* The connection ended before the answer: the store may not have it. */
    store__down(store, "the connection ended");
    if (done.kind != STORE_SELECT) store__keep(store, done.fingerprint, done.recorded_ms);
    if (done.kind == STORE_LOOKUP) store->counts[SERVER_REPLAY_STORE_UNANSWERED]++;
  } else if (answer->type == REDIS_REPLY_ERROR) {
    store->counts[SERVER_REPLAY_STORE_ERRORS]++;
    DOZE_LOG_WARN_LIMITED("The replay store %s answered: %s", store->address.text, answer->str);
    if (done.kind == STORE_SELECT) store__drop(store, "it refused the database");
  } else if (done.kind == STORE_SELECT) {
    store__ready(store);
  } else {
    if (store->on_probation) store__back(store);
    if (done.kind == STORE_LOOKUP && answer->type == REDIS_REPLY_NIL) {
      store->counts[SERVER_REPLAY_STORE_FOUND]++;
      result = SERVER_REPLAY_SEEN;
    } else if (done.kind == STORE_LOOKUP) {
      store->counts[SERVER_REPLAY_STORE_NEW]++;
    }
  }
  if (done.cb != NULL) done.cb(done.data, result);
  store__drain(store);
}

static void store__deadline_cb(uv_timer_t* timer) {
  server_replay_store_t* store = timer->data;
  char why[STORE_WHY_SIZE];

  /* Answers that came while the loop was busy are taken before the time is judged. */
  if (store->context != NULL) redisAsyncHandleRead(store->context);
  if (store->pending_count == 0 || store->state == SERVER_REPLAY_STORE_CLOSED) return;
  if (store->pending[store->pending_head].deadline_ms > uv_now(store->loop)) {
    store__watch_deadline(store);
    return;
  }
  snprintf(why, sizeof(why), "no answer within %llu ms",
           (unsigned long long)(store->pending[store->pending_head].kind == STORE_SELECT
                                    ? SERVER_REPLAY_STORE_CONNECT_TIMEOUT_MS
                                    : store->timeout_ms));
  store->on_probation = 1;
  store__drop(store, why);
}

static void store__connect_cb(const redisAsyncContext* context, int status) {
  server_replay_store_t* store = context->data;
  server_replay_command_t* select;
  char why[STORE_WHY_SIZE];

  if (status != REDIS_OK) {
    /* The library frees the context after this. */
    snprintf(why, sizeof(why), "%s", context->errstr);
    store->context = NULL;
    store__down(store, why);
    return;
  }
  uv_timer_stop(&store->retry);
  /* Chosen before any fingerprint is sent, so that every one goes to that database; its answer
   * also shows that the store answers at all. */
  select = store__slot(store, STORE_SELECT, SERVER_REPLAY_STORE_CONNECT_TIMEOUT_MS);
  if (select == NULL || redisAsyncCommand(store->context, store__reply_cb, select, "SELECT %d",
                                          store->address.db) != REDIS_OK) {
    store__drop(store, "cannot choose the database");
    return;
  }
  store__sent(store);
}

static void store__disconnect_cb(const redisAsyncContext* context, int status) {
  server_replay_store_t* store = context->data;

  /* A connection dropped on purpose was forgotten already. */
  if (store->context != context) return;
  store__down(store, status == REDIS_OK ? "it closed the connection" : context->errstr);
}

/* Starts the connection to `host` (a numeric address), or to the Unix socket when it is null. */
static void store__open(server_replay_store_t* store, const char* host) {
  redisAsyncContext* context;
  char why[STORE_WHY_SIZE];

  store->state = SERVER_REPLAY_STORE_CONNECTING;
  context = host != NULL ? redisAsyncConnect(host, store->address.port)
                         : redisAsyncConnectUnix(store->address.path);
  if (context == NULL) {
    store__down(store, "out of memory");
    return;
  }
  if (context->err != 0) {
    snprintf(why, sizeof(why), "%s", context->errstr);
    redisAsyncFree(context);
    store__down(store, why);
    return;
  }
  context->data = store;
  if (server_store_events_attach(context, store->loop) != 0) {
    redisAsyncFree(context);
    store__down(store, "cannot watch its socket");
    return;
  }
  store->context = context;
  redisAsyncSetDisconnectCallback(context, store__disconnect_cb);
  /* Last: it waits for the socket to become writable, which tells that the connection is made. */
  redisAsyncSetConnectCallback(context, store__connect_cb);
  uv_timer_start(&store->retry, store__retry_cb, SERVER_REPLAY_STORE_CONNECT_TIMEOUT_MS, 0);
}

static void store__resolve_cb(uv_getaddrinfo_t* req, int status, struct addrinfo* result) {
  server_replay_store_t* store = req->data;
  char host[SERVER_STORE_HOST_SIZE];
  char why[STORE_WHY_SIZE];

  store->resolving = 0;
  if (store->state == SERVER_REPLAY_STORE_CLOSED) {
    uv_freeaddrinfo(result);
    return;
  }
  if (status == 0 && result->ai_family == AF_INET6) {
    status = uv_ip6_name((const struct sockaddr_in6*)result->ai_addr, host, sizeof(host));
  } else if (status == 0) {
    status = uv_ip4_name((const struct sockaddr_in*)result->ai_addr, host, sizeof(host));
  }
  uv_freeaddrinfo(result);
  if (status != 0) {
    snprintf(why, sizeof(why), "cannot resolve its name: %s", uv_strerror(status));
    store__down(store, why);
    return;
  }
  store__open(store, host);
}

/* A name is looked up on the thread pool, anew for every connection: the loop never waits for a
 * resolver, and a store that moves is found. */
static void store__connect(server_replay_store_t* store) {
  struct addrinfo hints;
  char why[STORE_WHY_SIZE];
  int r;

  if (store->address.host[0] == '\0') {
    store__open(store, NULL);
    return;
  }
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  store->state = SERVER_REPLAY_STORE_RESOLVING;
  store->resolve.data = store;
  r = uv_getaddrinfo(store->loop, &store->resolve, store__resolve_cb, store->address.host, NULL,
                     &hints);
  if (r != 0) {
    snprintf(why, sizeof(why), "cannot resolve its name: %s", uv_strerror(r));
    store__down(store, why);
    return;
  }
  store->resolving = 1;
}

/* The back-off is over, or the connection was not made in time. */
static void store__retry_cb(uv_timer_t* timer) {
  server_replay_store_t* store = timer->data;
  char why[STORE_WHY_SIZE];

  if (store->state == SERVER_REPLAY_STORE_WAITING) {
    store__connect(store);
  } else if (store->state == SERVER_REPLAY_STORE_CONNECTING) {
    snprintf(why, sizeof(why), "no connection within %d ms",
             SERVER_REPLAY_STORE_CONNECT_TIMEOUT_MS);
    store__drop(store, why);
  }
}

void server_replay_store_init(server_replay_store_t* store, uv_loop_t* loop,
                              const server_store_address_t* address, uint64_t window_ms,
                              uint64_t timeout_ms) {
  memset(store, 0, sizeof(*store));
  store->loop = loop;
  store->address = *address;
  store->window_ms = window_ms;
  store->timeout_ms = timeout_ms;
  store->retry_ms = SERVER_REPLAY_STORE_RETRY_MIN_MS;
  store->state = SERVER_REPLAY_STORE_WAITING;
  uv_timer_init(loop, &store->retry);
  uv_timer_init(loop, &store->deadline);
  store->retry.data = store;
  store->deadline.data = store;
  store__connect(store);
}

int server_replay_store_ask(server_replay_store_t* store, const void* data, size_t len,
                            uint64_t now_ms, server_replay_store_cb cb, void* cb_data,
                            server_replay_command_t** command) {
  uint8_t fingerprint[SERVER_REPLAY_STORE_FINGERPRINT_SIZE];
  server_replay_command_t* sent;

  if (store == NULL) return 0;
  store__fingerprint(data, len, fingerprint);
  sent = store__send(store, STORE_LOOKUP, fingerprint, now_ms, store->window_ms, 0);
  if (sent == NULL) {
    store->counts[SERVER_REPLAY_STORE_UNASKED]++;
    store__keep(store, fingerprint, now_ms);
    return 0;
  }
  store->counts[SERVER_REPLAY_STORE_ASKED]++;
  sent->cb = cb;
  sent->data = cb_data;
  *command = sent;
  return 1;
}

void server_replay_store_cancel(server_replay_command_t* command) {
  command->cb = NULL;
  command->data = NULL;
}

void server_replay_store_renew(server_replay_store_t* store, const void* data, size_t len,
                               uint64_t now_ms) {
  uint8_t fingerprint[SERVER_REPLAY_STORE_FINGERPRINT_SIZE];

  if (store == NULL) return;
  store__fingerprint(data, len, fingerprint);
  if (store__send(store, STORE_WRITE, fingerprint, now_ms, store->window_ms, 1) == NULL) {
    store__keep(store, fingerprint, now_ms);
  }
}

void server_replay_store_close(server_replay_store_t* store) {
  redisAsyncContext* context = store->context;

  if (store->state == SERVER_REPLAY_STORE_CLOSED) return;
  store->state = SERVER_REPLAY_STORE_CLOSED;
  store->context = NULL;
  if (store->resolving) uv_cancel((uv_req_t*)&store->resolve);
  uv_close((uv_handle_t*)&store->retry, NULL);
  uv_close((uv_handle_t*)&store->deadline, NULL);
  if (context != NULL) redisAsyncFree(context);
  free(store->backlog);
  store->backlog = NULL;
  store->backlog_count = 0;
}
