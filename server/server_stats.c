/*
 * Gives each server counter its summary name and writes every counter, in enum order, as one line
 * of space-separated name=count pairs for the stop summary and the metrics.
 */
#include "server/server_stats.h"

#include <stdio.h>

/* Indexed by server_stat_t, so the order must follow the enum; a counter added there needs its
   name here. */
static const char* const stats__names[SERVER_STAT_COUNT] = {
    "connections_accepted", "greetings_accepted",  "channels_accepted",    "dns_channels_accepted",
    "pings_answered",       "probe_refused",       "credential_refused",   "replay_refused",
    "replay_memory_full",   "egress_refused",      "resources_refused",    "greeting_timeouts",
    "waiting_closed",       "session_evicted_own", "session_evicted_fair", "channel_evicted_own",
    "channel_evicted_fair", "credential_ended",    "egress_ended",         "reloads",
    "reloads_failed",       "tcp_bytes_up",        "tcp_bytes_down",       "udp_bytes_up",
    "udp_bytes_down",
};

const char* server_stats_name(server_stat_t what) {
  return stats__names[what];
}

const char* server_stats_format(const server_stats_t* stats, char* out, size_t size) {
  size_t used = 0;
  int i;

  if (size == 0) return out;
  out[0] = '\0';
  /* When snprintf truncates, n is the length it wanted, so used passes size and the loop stops;
     the text stays terminated. */
  for (i = 0; i < SERVER_STAT_COUNT && used < size; i++) {
    int n = snprintf(out + used, size - used, "%s%s=%llu", i == 0 ? "" : " ", stats__names[i],
                     (unsigned long long)stats->counts[i]);
    if (n < 0) break;
    used += (size_t)n;
  }
  return out;
}
