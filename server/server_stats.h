/* What the server accepted, refused and closed, by reason, and what it relayed, counted in one
 * place: the log's summary at stop and the metrics read them. Loop thread only. */
#ifndef SERVER_SERVER_STATS_H_
#define SERVER_SERVER_STATS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum server_stat_e {
  SERVER_STAT_CONNECTION_ACCEPTED = 0, /* TCP connections taken */
  SERVER_STAT_GREETING_ACCEPTED,       /* greetings that opened and were new: sessions admitted */
  SERVER_STAT_CHANNEL_ACCEPTED,        /* UDP datagram channels opened */
  SERVER_STAT_DNS_CHANNEL_ACCEPTED,    /* DNS channels opened */
  SERVER_STAT_PING_ANSWERED,
  SERVER_STAT_PROBE_REFUSED,      /* no hello: another type, malformed, a seal that does not open */
  SERVER_STAT_CREDENTIAL_REFUSED, /* a hello that names no credential the server accepts */
  SERVER_STAT_REPLAY_REFUSED,     /* a greeting, hello or ping seen within the window */
  SERVER_STAT_REPLAY_MEMORY_FULL, /* refused: the replay memory could not hold it */
  SERVER_STAT_EGRESS_REFUSED,     /* a target the egress policy refuses */
  SERVER_STAT_RESOURCES_REFUSED,  /* not taken: descriptors or memory ran out */
  SERVER_STAT_GREETING_TIMEOUT,   /* a connection without a whole hello by the time limit */
  SERVER_STAT_WAITING_CLOSED,     /* a connection waiting for its greeting, the oldest */
  SERVER_STAT_SESSION_EVICTED_OWN,  /* a session of a client over its own cap */
  SERVER_STAT_SESSION_EVICTED_FAIR, /* a session of the heaviest client at the total cap */
  SERVER_STAT_CHANNEL_EVICTED_OWN,  /* a channel of a client over its own cap */
  SERVER_STAT_CHANNEL_EVICTED_FAIR, /* a channel of the heaviest client at the total cap */
  SERVER_STAT_CREDENTIAL_ENDED,     /* sessions and channels of a credential a reload removed */
  SERVER_STAT_EGRESS_ENDED,         /* sessions and channels whose target a reload closed */
  SERVER_STAT_RELOADED,             /* reloads that took the files */
  SERVER_STAT_RELOAD_FAILED,        /* reloads that kept the old set: a file was bad */
  /* Payload bytes of the sessions and channels that have ended. */
  SERVER_STAT_TCP_BYTES_UP,
  SERVER_STAT_TCP_BYTES_DOWN,
  SERVER_STAT_UDP_BYTES_UP,
  SERVER_STAT_UDP_BYTES_DOWN,
  SERVER_STAT_COUNT
} server_stat_t;

typedef struct server_stats_s {
  uint64_t counts[SERVER_STAT_COUNT];
} server_stats_t;

static inline void server_stats_count(server_stats_t* stats, server_stat_t what) {
  stats->counts[what]++;
}

static inline void server_stats_add(server_stats_t* stats, server_stat_t what, uint64_t n) {
  stats->counts[what] += n;
}

/* The counter's name, as the summary writes it: "replay_refused". */
const char* server_stats_name(server_stat_t what);

/* Writes "name=count" for every counter, separated by spaces, into `out` (always terminated).
 * Returns `out`. */
const char* server_stats_format(const server_stats_t* stats, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_SERVER_STATS_H_ */
