/* What the server refused and closed, by reason, counted in one place: the log's summary at stop
 * reads them, and so could an exporter. Loop thread only. */
#ifndef SERVER_SERVER_STATS_H_
#define SERVER_SERVER_STATS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum server_stat_e {
  SERVER_STAT_HELLO_REFUSED = 0,    /* did not open: another credential, a bad seal or type */
  SERVER_STAT_REPLAY_REFUSED,       /* a greeting, hello or ping seen within the window */
  SERVER_STAT_REPLAY_MEMORY_FULL,   /* refused: the replay memory could not hold it */
  SERVER_STAT_EGRESS_REFUSED,       /* a target the egress policy refuses */
  SERVER_STAT_WAITING_CLOSED,       /* a connection waiting for its greeting, the oldest */
  SERVER_STAT_SESSION_EVICTED_OWN,  /* a session of a client over its own cap */
  SERVER_STAT_SESSION_EVICTED_FAIR, /* a session of the heaviest client at the total cap */
  SERVER_STAT_CHANNEL_EVICTED_OWN,  /* a channel of a client over its own cap */
  SERVER_STAT_CHANNEL_EVICTED_FAIR, /* a channel of the heaviest client at the total cap */
  SERVER_STAT_COUNT
} server_stat_t;

typedef struct server_stats_s {
  uint64_t counts[SERVER_STAT_COUNT];
} server_stats_t;

static inline void server_stats_count(server_stats_t* stats, server_stat_t what) {
  stats->counts[what]++;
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
