/* The replay memory the location servers of a fleet share, kept in a Redis store: every greeting,
 * channel hello and ping is recorded there by its fingerprint (SET NX PX, for the replay window),
 * so that one captured on its way to one server and replayed to a sibling is refused there too.
 * The local memory (replay_memory.h) still sees everything first; the store is asked only about
 * what it found new.
 *
 * The loop never waits for the store (store_events.h). A look-up in flight holds only the session,
 * channel or ping that asked, for the store's time limit at most; commands in flight are capped.
 * When the store is unreachable, does not answer in time or has too much in flight, the local
 * memory decides alone: the connection is dropped (logged once per outage) and made again with
 * back-off. Whatever the store was not told meanwhile waits in a bounded backlog and is written,
 * for what is left of its window, once it can take it; beyond the backlog's bound the oldest go. A
 * store that comes back thus learns what this server saw while it was away, and knows nothing
 * wrong: it only ever holds what some server saw. Loop thread only. */
#ifndef SERVER_REPLAY_STORE_H_
#define SERVER_REPLAY_STORE_H_

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include "server/store_address.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A look-up not answered by then counts the store as gone: a greeting waits no longer. */
#define SERVER_REPLAY_STORE_TIMEOUT_MS 50
#define SERVER_REPLAY_STORE_CONNECT_TIMEOUT_MS 1000
/* Back-off between connection attempts: doubled after each failure, with up to a quarter more at
 * random so that the servers of a fleet do not come back at once. */
#define SERVER_REPLAY_STORE_RETRY_MIN_MS 100
#define SERVER_REPLAY_STORE_RETRY_MAX_MS 5000
/* Commands in flight at most; the backlog is written only while fewer than half are, so that
 * look-ups always find room. */
#define SERVER_REPLAY_STORE_PENDING_MAX 1024
/* Fingerprints waiting to be written at most (24 bytes each). */
#define SERVER_REPLAY_STORE_BACKLOG_MAX 65536
#define SERVER_REPLAY_STORE_FINGERPRINT_SIZE 16
/* A key is this prefix and the fingerprint's 16 bytes. */
#define SERVER_REPLAY_STORE_KEY_PREFIX "replay:"

enum {
  SERVER_REPLAY_STORE_WAITING = 0,    /* no connection; the next attempt after the back-off */
  SERVER_REPLAY_STORE_RESOLVING = 1,  /* looking the host's name up */
  SERVER_REPLAY_STORE_CONNECTING = 2, /* connecting, then choosing the database */
  SERVER_REPLAY_STORE_READY = 3,      /* asked about every new fingerprint */
  SERVER_REPLAY_STORE_CLOSED = 4,
};

/* The store's answer about a fingerprint it was asked about: SERVER_REPLAY_NEW (not there, now
 * recorded, or the store could not tell in time) or SERVER_REPLAY_SEEN (replay_memory.h). */
typedef void (*server_replay_store_cb)(void* data, int result);

typedef enum server_replay_store_stat_e {
  SERVER_REPLAY_STORE_ASKED = 0,       /* look-ups sent */
  SERVER_REPLAY_STORE_NEW,             /* look-ups answered: not there, recorded now */
  SERVER_REPLAY_STORE_FOUND,           /* look-ups that found the fingerprint there: replays */
  SERVER_REPLAY_STORE_UNASKED,         /* decided locally: no connection, or too much in flight */
  SERVER_REPLAY_STORE_UNANSWERED,      /* look-ups sent whose answer did not come in time */
  SERVER_REPLAY_STORE_ERRORS,          /* commands the store answered with an error */
  SERVER_REPLAY_STORE_BACKLOG_DROPPED, /* fingerprints the full backlog let go unwritten */
  SERVER_REPLAY_STORE_CONNECTIONS,     /* connections that became ready */
  SERVER_REPLAY_STORE_STAT_COUNT
} server_replay_store_stat_t;

/* One command in flight. */
typedef struct server_replay_command_s {
  server_replay_store_cb cb; /* a look-up's asker; null for a write, or once the asker went */
  void* data;
  uint64_t deadline_ms;
  uint64_t recorded_ms; /* when the fingerprint was first seen */
  int kind;
  uint8_t fingerprint[SERVER_REPLAY_STORE_FINGERPRINT_SIZE];
} server_replay_command_t;

typedef struct server_replay_unsent_s {
  uint64_t recorded_ms;
  uint8_t fingerprint[SERVER_REPLAY_STORE_FINGERPRINT_SIZE];
} server_replay_unsent_t;

struct redisAsyncContext;

typedef struct server_replay_store_s {
  /* read-only */
  int state;
  uint64_t counts[SERVER_REPLAY_STORE_STAT_COUNT];
  size_t backlog_count;
  server_store_address_t address;
  /* private */
  uv_loop_t* loop;
  uint64_t window_ms;
  uint64_t timeout_ms;
  struct redisAsyncContext* context; /* null while there is no connection */
  uv_timer_t retry;                  /* the back-off, then the connection's time limit */
  uv_timer_t deadline;               /* the oldest command's time limit */
  uv_getaddrinfo_t resolve;
  int resolving;
  uint64_t retry_ms;
  int outage_logged; /* the line saying it is unreachable was written for this outage */
  int announced;     /* the line saying it is in use was written */
  int on_probation;  /* dropped for slowness: back only once it answers a fingerprint in time */
  /* Commands in the order the store answers them: a ring. */
  server_replay_command_t pending[SERVER_REPLAY_STORE_PENDING_MAX];
  int pending_head;
  int pending_count;
  /* What the store was not told yet, oldest first: a ring, allocated at its first use. */
  server_replay_unsent_t* backlog;
  size_t backlog_head;
} server_replay_store_t;

/* Starts connecting to `address` on `loop`: fingerprints are kept for `window_ms`, and a command
 * not answered within `timeout_ms` counts the store as gone. A store that cannot be reached yet
 * is tried again after the back-off. Closed with server_replay_store_close. */
void server_replay_store_init(server_replay_store_t* store, uv_loop_t* loop,
                              const server_store_address_t* address, uint64_t window_ms,
                              uint64_t timeout_ms);

/* Asks whether any server recorded `data` within the window, recording it if not. Returns 1 when
 * the store was asked: `cb(cb_data, result)` comes later (never from within this call) unless
 * cancelled, and `*command` is what to cancel. Returns 0 when it was not (no store, no
 * connection, too much in flight): the caller decides as its local memory did, and the
 * fingerprint is written once the store can take it. `now_ms`: when it was seen. */
int server_replay_store_ask(server_replay_store_t* store, const void* data, size_t len,
                            uint64_t now_ms, server_replay_store_cb cb, void* cb_data,
                            server_replay_command_t** command);

/* The asker goes: its callback is not called. */
void server_replay_store_cancel(server_replay_command_t* command);

/* Records `data` again for the whole window from `now_ms` (a channel's keys while it lives and at
 * its close), without waiting for the answer. Does nothing without a store. */
void server_replay_store_renew(server_replay_store_t* store, const void* data, size_t len,
                               uint64_t now_ms);

/* Ends the connection; look-ups in flight are answered SERVER_REPLAY_NEW at once, unless
 * cancelled. The storage may go once the loop has closed its handles. Loop thread, once. */
void server_replay_store_close(server_replay_store_t* store);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_REPLAY_STORE_H_ */
