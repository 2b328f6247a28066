/*
 * Builds the server's metrics page in the Prometheus text format by appending sections to one text
 * buffer. server_metrics_render writes four sections in a fixed order: open sessions, channels and
 * bytes relayed; accept, refuse and close counters; the replay memory and store; and process
 * readings. Open sessions and channels are walked for every page, and their moved bytes are added
 * to the totals kept in server->stats. Each metric family gets a HELP and TYPE head before its
 * samples, which come from the small writers metrics__head, metrics__value and metrics__one.
 */
#include "server/metrics.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "server/tcp_session.h"
#include "server/udp_channel.h"

/* Joined to each name by literal concatenation, so every server metric carries it; the process_
   metrics are written without it. */
#define METRICS_PREFIX "location_server_"

/* What is open now, and what the open ones relayed so far. */
typedef struct metrics_live_s {
  int sessions_greeting; /* waiting for or checking their greeting */
  int sessions_refused;  /* refused, held until the greeting time limit */
  int sessions_connecting;
  /* Only sessions in this state add their moved bytes to bytes[0] and bytes[1]. */
  int sessions_relaying;
  /* Counts non-DNS channels only; DNS channels go to dns_channels, but the bytes of both kinds
     land in bytes[2] and bytes[3]. */
  int channels;
  int dns_channels;
  uint64_t bytes[4]; /* tcp up, tcp down, udp up, udp down */
} metrics_live_t;

/* Adds to the counts already in `live` rather than setting them, so the caller must pass a zeroed
   struct. A session in any state other than the five listed is skipped and counted nowhere. */
static void metrics__sessions(server_t* server, metrics_live_t* live) {
  doze_queue_t* q;

  /* The list is circular, so the walk ends when it comes back to the list head itself. */
  for (q = doze_queue_head(&server->sessions); q != &server->sessions; q = q->next) {
    server_tcp_session_t* session = DOZE_CONTAINER_OF(q, server_tcp_session_t, link);
    switch (session->state) {
      case SERVER_TCP_SESSION_HELLO:
      case SERVER_TCP_SESSION_ASKING:
        live->sessions_greeting++;
        break;
      case SERVER_TCP_SESSION_DISCARDING:
        live->sessions_refused++;
        break;
      case SERVER_TCP_SESSION_CONNECTING:
        live->sessions_connecting++;
        break;
      case SERVER_TCP_SESSION_RELAYING:
        live->sessions_relaying++;
        /* directions[0] goes to tcp up and directions[1] to tcp down, following the order given in
           the bytes field. */
        live->bytes[0] += session->relay.directions[0].moved;
        live->bytes[1] += session->relay.directions[1].moved;
        break;
      default:
        break;
    }
  }
}

/* Walks every listener's UDP channels by following each channel's hh.next link. Like
   metrics__sessions, it only adds to `live`. */
static void metrics__channels(server_t* server, metrics_live_t* live) {
  server_udp_channel_t* channel;
  doze_queue_t* q;

  for (q = doze_queue_head(&server->listeners); q != &server->listeners; q = q->next) {
    server_listener_t* listener = DOZE_CONTAINER_OF(q, server_listener_t, link);
    for (channel = listener->udp.channels; channel != NULL; channel = channel->hh.next) {
      if (channel->type == DOZE_HELLO_DNS) {
        live->dns_channels++;
      } else {
        live->channels++;
      }
      live->bytes[2] += channel->bytes_up;
      live->bytes[3] += channel->bytes_down;
    }
  }
}

/* Descriptors open now, or -1 when they cannot be counted. */
static long metrics__open_descriptors(void) {
  /* Entries whose names start with '.' are skipped, which drops "." and "..". The opened directory
     holds a descriptor of its own that shows in the listing, so one is taken off: 3 standard
     streams plus 10 sockets list as 14 entries and return 13. */
  DIR* dir = opendir("/proc/self/fd");
  struct dirent* entry;
  long count = 0;

  if (dir == NULL) return -1;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] != '.') count++;
  }
  closedir(dir);
  return count - 1; /* the listing's own */
}

/* Resident memory in bytes, or -1. */
static long long metrics__resident_bytes(void) {
  /* statm's first field is the total size, which is read and thrown away; the second is resident
     pages. For example 2500 pages with a 4096-byte page size gives 10,240,000 bytes. If either
     field cannot be read, the result is -1. */
  FILE* statm = fopen("/proc/self/statm", "r");
  long long pages = -1;
  long long size;

  if (statm == NULL) return -1;
  if (fscanf(statm, "%lld %lld", &size, &pages) != 2) pages = -1;
  fclose(statm);
  return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

/* Writes the HELP line, then the TYPE line, for one family; its samples must follow it. */
static void metrics__head(server_text_t* body, const char* name, const char* type,
                          const char* help) {
  server_text_printf(body, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

/* `labels` is written as given, either "" or a ready "{...}" set. For example the name
   location_server_tcp_sessions, the labels {state="relaying"} and the value 3 give the line
   location_server_tcp_sessions{state="relaying"} 3. */
static void metrics__value(server_text_t* body, const char* name, const char* labels,
                           uint64_t value) {
  server_text_printf(body, "%s%s %llu\n", name, labels, (unsigned long long)value);
}

/* One metric without labels. */
static void metrics__one(server_text_t* body, const char* name, const char* type, const char* help,
                         uint64_t value) {
  metrics__head(body, name, type, help);
  metrics__value(body, name, "", value);
}

static void metrics__open(server_t* server, server_text_t* body) {
  /* Must start zeroed, because the two walks below only add to it. */
  metrics_live_t live = {0};
  const char* sessions = METRICS_PREFIX "tcp_sessions";
  const char* channels = METRICS_PREFIX "udp_channels";

  metrics__sessions(server, &live);
  metrics__channels(server, &live);
  metrics__head(body, sessions, "gauge", "TCP sessions open, by state.");
  metrics__value(body, sessions, "{state=\"greeting\"}", (uint64_t)live.sessions_greeting);
  metrics__value(body, sessions, "{state=\"refused\"}", (uint64_t)live.sessions_refused);
  metrics__value(body, sessions, "{state=\"connecting\"}", (uint64_t)live.sessions_connecting);
  metrics__value(body, sessions, "{state=\"relaying\"}", (uint64_t)live.sessions_relaying);
  metrics__head(body, channels, "gauge", "UDP channels open, by kind.");
  metrics__value(body, channels, "{kind=\"datagram\"}", (uint64_t)live.channels);
  metrics__value(body, channels, "{kind=\"dns\"}", (uint64_t)live.dns_channels);

  /* Each total is the stored count plus what open sessions or channels have moved so far. For
     example a stored TCP up count of 1000, with relaying sessions that have moved 200, is shown as
     1200. */
  metrics__head(body, METRICS_PREFIX "relayed_bytes_total", "counter",
                "Payload bytes relayed, by protocol and direction (up: from clients).");
  metrics__value(body, METRICS_PREFIX "relayed_bytes_total", "{protocol=\"tcp\",direction=\"up\"}",
                 server->stats.counts[SERVER_STAT_TCP_BYTES_UP] + live.bytes[0]);
  metrics__value(body, METRICS_PREFIX "relayed_bytes_total",
                 "{protocol=\"tcp\",direction=\"down\"}",
                 server->stats.counts[SERVER_STAT_TCP_BYTES_DOWN] + live.bytes[1]);
  metrics__value(body, METRICS_PREFIX "relayed_bytes_total", "{protocol=\"udp\",direction=\"up\"}",
                 server->stats.counts[SERVER_STAT_UDP_BYTES_UP] + live.bytes[2]);
  metrics__value(body, METRICS_PREFIX "relayed_bytes_total",
                 "{protocol=\"udp\",direction=\"down\"}",
                 server->stats.counts[SERVER_STAT_UDP_BYTES_DOWN] + live.bytes[3]);
}

static void metrics__counts(server_t* server, server_text_t* body) {
  const uint64_t* counts = server->stats.counts;
  const char* accepted = METRICS_PREFIX "accepted_total";
  const char* refused = METRICS_PREFIX "refused_total";
  const char* closed = METRICS_PREFIX "closed_total";

  metrics__head(body, accepted, "counter",
                "TCP connections taken, and greetings, channels and pings served.");
  metrics__value(body, accepted, "{kind=\"connection\"}", counts[SERVER_STAT_CONNECTION_ACCEPTED]);
  metrics__value(body, accepted, "{kind=\"greeting\"}", counts[SERVER_STAT_GREETING_ACCEPTED]);
  metrics__value(body, accepted, "{kind=\"channel\"}", counts[SERVER_STAT_CHANNEL_ACCEPTED]);
  metrics__value(body, accepted, "{kind=\"dns_channel\"}",
                 counts[SERVER_STAT_DNS_CHANNEL_ACCEPTED]);
  metrics__value(body, accepted, "{kind=\"ping\"}", counts[SERVER_STAT_PING_ANSWERED]);

  metrics__head(body, refused, "counter",
                "Greetings, hellos and pings refused, by reason: probe (no hello of ours), "
                "credential (one the server does not accept), replay, egress (a target the "
                "policy refuses), cap (the replay memory full, descriptors or memory out).");
  metrics__value(body, refused, "{reason=\"probe\"}", counts[SERVER_STAT_PROBE_REFUSED]);
  metrics__value(body, refused, "{reason=\"credential\"}", counts[SERVER_STAT_CREDENTIAL_REFUSED]);
  metrics__value(body, refused, "{reason=\"replay\"}", counts[SERVER_STAT_REPLAY_REFUSED]);
  metrics__value(body, refused, "{reason=\"egress\"}", counts[SERVER_STAT_EGRESS_REFUSED]);
  /* Two stats share the one cap reason, so 2 refusals for a full replay memory and 5 for resources
     show as 7. */
  metrics__value(body, refused, "{reason=\"cap\"}",
                 counts[SERVER_STAT_REPLAY_MEMORY_FULL] + counts[SERVER_STAT_RESOURCES_REFUSED]);

  metrics__one(body, METRICS_PREFIX "greeting_timeouts_total", "counter",
               "Connections that sent no whole greeting within the time limit.",
               counts[SERVER_STAT_GREETING_TIMEOUT]);

  metrics__head(body, closed, "counter",
                "Sessions and channels closed by the server, by cause: evicted at a cap (of the "
                "client, of all, of connections waiting to greet), or ended by a reload (their "
                "credential removed, their target refused).");
  metrics__value(body, closed, "{what=\"session\",cause=\"client_cap\"}",
                 counts[SERVER_STAT_SESSION_EVICTED_OWN]);
  metrics__value(body, closed, "{what=\"session\",cause=\"total_cap\"}",
                 counts[SERVER_STAT_SESSION_EVICTED_FAIR]);
  /* The greeting_cap cause is read from SERVER_STAT_WAITING_CLOSED. */
  metrics__value(body, closed, "{what=\"session\",cause=\"greeting_cap\"}",
                 counts[SERVER_STAT_WAITING_CLOSED]);
  metrics__value(body, closed, "{what=\"channel\",cause=\"client_cap\"}",
                 counts[SERVER_STAT_CHANNEL_EVICTED_OWN]);
  metrics__value(body, closed, "{what=\"channel\",cause=\"total_cap\"}",
                 counts[SERVER_STAT_CHANNEL_EVICTED_FAIR]);
  metrics__value(body, closed, "{what=\"any\",cause=\"credential_removed\"}",
                 counts[SERVER_STAT_CREDENTIAL_ENDED]);
  metrics__value(body, closed, "{what=\"any\",cause=\"target_refused\"}",
                 counts[SERVER_STAT_EGRESS_ENDED]);
}

static void metrics__replay(server_t* server, server_text_t* body) {
  server_replay_store_t* store = server->store;
  const char* lookups = METRICS_PREFIX "replay_store_lookups_total";

  /* Always written. Every replay_store_ metric below appears only when a store is configured. */
  metrics__one(body, METRICS_PREFIX "replay_memory_entries", "gauge",
               "Greetings, hellos and pings the server's own replay memory holds.",
               server_replay_memory_count(&server->replay));
  if (store == NULL) return;
  /* The comparison gives 1 only in the READY state and 0 in any other state. */
  metrics__one(body, METRICS_PREFIX "replay_store_up", "gauge",
               "Whether the fleet's replay store is asked (1) or the own memory decides alone (0).",
               store->state == SERVER_REPLAY_STORE_READY);
  metrics__head(body, lookups, "counter",
                "Fingerprints the server found new, by what the replay store said: new, seen "
                "(a replay), unanswered (not in time), unasked (no connection, too much in "
                "flight).");
  metrics__value(body, lookups, "{result=\"new\"}", store->counts[SERVER_REPLAY_STORE_NEW]);
  metrics__value(body, lookups, "{result=\"seen\"}", store->counts[SERVER_REPLAY_STORE_FOUND]);
  metrics__value(body, lookups, "{result=\"unanswered\"}",
                 store->counts[SERVER_REPLAY_STORE_UNANSWERED]);
  metrics__value(body, lookups, "{result=\"unasked\"}", store->counts[SERVER_REPLAY_STORE_UNASKED]);
  metrics__one(body, METRICS_PREFIX "replay_store_errors_total", "counter",
               "Commands the replay store answered with an error.",
               store->counts[SERVER_REPLAY_STORE_ERRORS]);
  metrics__one(body, METRICS_PREFIX "replay_store_connections_total", "counter",
               "Connections to the replay store that became ready.",
               store->counts[SERVER_REPLAY_STORE_CONNECTIONS]);
  metrics__one(body, METRICS_PREFIX "replay_store_backlog", "gauge",
               "Fingerprints waiting to be written to the replay store.", store->backlog_count);
  metrics__one(body, METRICS_PREFIX "replay_store_backlog_dropped_total", "counter",
               "Fingerprints never written to the replay store: its backlog was full.",
               store->counts[SERVER_REPLAY_STORE_BACKLOG_DROPPED]);
}

/* Each process_ metric is written only when its reading succeeded, so a system without /proc or a
   failed getrlimit simply leaves those lines out. */
static void metrics__process(server_t* server, server_text_t* body) {
  const uint64_t* counts = server->stats.counts;
  const char* reloads = METRICS_PREFIX "reloads_total";
  struct rlimit limit;
  long descriptors = metrics__open_descriptors();
  long long resident = metrics__resident_bytes();

  metrics__one(body, METRICS_PREFIX "credentials", "gauge",
               "Credentials whose greetings the server opens (the built-in one alone: 1).",
               (uint64_t)server->config.credentials.count);
  metrics__head(body, reloads, "counter",
                "Reloads (SIGHUP), by result: done, or failed and the old set kept.");
  metrics__value(body, reloads, "{result=\"done\"}", counts[SERVER_STAT_RELOADED]);
  metrics__value(body, reloads, "{result=\"failed\"}", counts[SERVER_STAT_RELOAD_FAILED]);
  if (descriptors >= 0) {
    metrics__one(body, "process_open_fds", "gauge", "Number of open file descriptors.",
                 (uint64_t)descriptors);
  }
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    /* Reports the soft limit (rlim_cur), the one the process runs under now. */
    metrics__one(body, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 (uint64_t)limit.rlim_cur);
  }
  if (resident >= 0) {
    metrics__one(body, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 (uint64_t)resident);
  }
}

/* `data` must point to a server_t. The sections always come out in this order. */
void server_metrics_render(void* data, server_text_t* body) {
  server_t* server = data;

  metrics__open(server, body);
  metrics__counts(server, body);
  metrics__replay(server, body);
  metrics__process(server, body);
}
