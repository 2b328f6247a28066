/*
 * Raises the open-file soft limit up to the hard one. If two descriptors per session and one per
 * channel on each listen address do not fit, it scales the session and channel caps down by the
 * same ratio.
 */
#include "server/descriptor_limit.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include "server/server_log.h"

static int fit__min(int a, int b) {
  return a < b ? a : b;
}

/* `cap` scaled by `room` / `need`, at least 1. */
static int fit__scale(int cap, long long room, long long need) {
  long long scaled = (long long)cap * room / need;
  return scaled >= 1 ? (int)scaled : 1;
}

int server_fit_descriptors(server_config_t* config, int listen_count) {
  struct rlimit limit;
  rlim_t before;
  long long room;
  long long need;

  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    DOZE_LOG_WARN("Cannot read the descriptor limit: %s", strerror(errno));
    return -1;
  }
  before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    /* If raising fails, the old soft limit is kept and used. */
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  /* What a descriptor number can reach, whatever the limit says. */
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 30)) limit.rlim_cur = 1u << 30;

  room = (long long)limit.rlim_cur - SERVER_DESCRIPTORS_RESERVED - 2LL * listen_count;
  if (room < 3) room = 3;
  /* Example: a limit of 1024 and two listen addresses leave 1024 - 64 - 4 = 956. For 1000 sessions
     and 100 channels, need is 2000 + 200 = 2200, so the caps become 434 and 43, which need 954. */
  need = 2LL * config->sessions_max + (long long)config->channels_max * listen_count;
  if (need > room) {
    config->sessions_max = fit__scale(config->sessions_max, room, need);
    config->channels_max = fit__scale(config->channels_max, room, need);
  }
  /* The per-client and greeting caps are clamped after the totals are final, so none exceeds its
     total. */
  config->hello_sessions_max = fit__min(config->hello_sessions_max, config->sessions_max);
  config->sessions_per_client_max = fit__min(config->sessions_per_client_max, config->sessions_max);
  config->channels_per_client_max = fit__min(config->channels_per_client_max, config->channels_max);
  SERVER_LOG_INFO(
      "Descriptors: %llu (soft limit was %llu)%s; at most %d TCP sessions (%d per "
      "client, %d greeting), %d UDP channels per listen address (%d per client)",
      (unsigned long long)limit.rlim_cur, (unsigned long long)before,
      need > room ? ", too few for the caps, which are lowered" : "", config->sessions_max,
      config->sessions_per_client_max, config->hello_sessions_max, config->channels_max,
      config->channels_per_client_max);
  return (int)limit.rlim_cur;
}
