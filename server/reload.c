/*
 * Reloads the credentials and egress rules and ends what the new set no longer allows. Both files
 * are read into local copies first, and the configuration in force changes only when every read
 * succeeds. After that, open sessions and then UDP channels are checked against the new set. Those
 * failing the check are closed and counted both in the server stats and in a per-reload tally that
 * is logged.
 */
#include "server/reload.h"

#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <uv.h>

#include "server/credential_files.h"
#include "server/egress_file.h"
#include "server/server_log.h"
#include "server/tcp_session.h"
#include "server/udp_channel.h"

/* Size of the buffer that takes the reason for a failed read. */
#define RELOAD_WHY_SIZE 512

/* Sessions and channels a reload ended, by why. */
typedef struct reload_ended_s {
  /* Each count is raised through a pointer that reload__keeps receives. */
  int sessions_credential;
  int sessions_target;
  int channels_credential;
  int channels_target;
} reload_ended_t;

/* Whether an open session or channel of credential `id` towards `target` (null: not judged) may
 * go on; counts why not. */
static int reload__keeps(server_t* server, uint32_t id, const struct sockaddr* target,
                         int* credential_ended, int* target_ended) {
  /* The credential is checked first, so something that fails both checks is counted only under the
     credential. */
  if (!server_credentials_holds(&server->config.credentials, id)) {
    server_stats_count(&server->stats, SERVER_STAT_CREDENTIAL_ENDED);
    (*credential_ended)++;
    return 0;
  }
  /* A null target skips the egress check. */
  if (target != NULL && !server_egress_policy_permits(&server->config.egress, target)) {
    server_stats_count(&server->stats, SERVER_STAT_EGRESS_ENDED);
    (*target_ended)++;
    return 0;
  }
  return 1;
}

/* Only sessions in the asking, connecting or relaying states are checked; sessions in any other
   state are skipped. */
static void reload__end_sessions(server_t* server, reload_ended_t* ended) {
  doze_queue_t* q;

  for (q = doze_queue_head(&server->sessions); q != &server->sessions; q = q->next) {
    server_tcp_session_t* session = DOZE_CONTAINER_OF(q, server_tcp_session_t, link);
    /* Those still greeting open under the new set; refused ones end at their time limit. */
    if (session->state != SERVER_TCP_SESSION_ASKING &&
        session->state != SERVER_TCP_SESSION_CONNECTING &&
        session->state != SERVER_TCP_SESSION_RELAYING) {
      continue;
    }
    if (!reload__keeps(server, session->credential_id,
                       (const struct sockaddr*)&session->target_addr, &ended->sessions_credential,
                       &ended->sessions_target)) {
      server_tcp_session_close(session);
    }
  }
}

static void reload__end_channels(server_t* server, reload_ended_t* ended) {
  server_udp_channel_t* channel;
  server_udp_channel_t* tmp;
  doze_queue_t* q;

  for (q = doze_queue_head(&server->listeners); q != &server->listeners; q = q->next) {
    server_listener_t* listener = DOZE_CONTAINER_OF(q, server_listener_t, link);
    /* HASH_ITER keeps the next channel in `tmp`, so the walk goes on from there after the current
       channel is closed. */
    HASH_ITER(hh, listener->udp.channels, channel, tmp) {
      /* The resolver of DNS channels is the operator's own choice and is not judged. */
      const struct sockaddr* target =
          channel->type == DOZE_HELLO_DNS ? NULL : (const struct sockaddr*)&channel->peer;
      if (!reload__keeps(server, channel->credential_id, target, &ended->channels_credential,
                         &ended->channels_target)) {
        server_udp_channel_close(channel);
      }
    }
  }
}

/* Reads the files into `credentials` and `egress` (the policy in force with the file's rules in
 * place of the old ones). Returns 0 or a negative code, with `why`. */
static int reload__read(server_t* server, server_credentials_t* credentials,
                        server_egress_policy_t* egress, char* why, size_t size) {
  const server_config_t* config = &server->config;
  server_egress_policy_t file;
  int r;

  /* Without credential files or a credential directory, `credentials` is left unset; server_reload
     then does not use it. */
  if (config->credential_file_count > 0 || config->credential_dir != NULL) {
    r = server_credential_files_read(config->credential_files, config->credential_file_count,
                                     config->credential_dir, credentials, NULL, why, size);
    if (r != 0) return r;
  }
  *egress = config->egress;
  if (config->egress_file == NULL) return 0;
  memset(&file, 0, sizeof(file));
  r = server_egress_file_read(config->egress_file, &file, why, size);
  if (r == 0) {
    r = server_egress_policy_replace_file_rules(egress, &file);
    if (r != 0)
      snprintf(why, size, "the egress rules file %s: too many rules", config->egress_file);
  }
  return r;
}

int server_reload(server_t* server) {
  server_credentials_t credentials;
  server_egress_policy_t egress;
  reload_ended_t ended = {0, 0, 0, 0};
  char why[RELOAD_WHY_SIZE];
  int r;

  r = reload__read(server, &credentials, &egress, why, sizeof(why));
  if (r != 0) {
    /* Wipes whatever was read before the failure. The configuration in force is not touched on
       this path. */
    sodium_memzero(&credentials, sizeof(credentials));
    server_stats_count(&server->stats, SERVER_STAT_RELOAD_FAILED);
    DOZE_LOG_ERROR("Reload refused, the credentials and egress rules in force stay: %s", why);
    return r;
  }
  /* Credentials are replaced only when they come from files; the egress policy is always assigned,
     though it may be unchanged. */
  if (server->config.credential_file_count > 0 || server->config.credential_dir != NULL) {
    server_credentials_replace(&server->config.credentials, &credentials);
  }
  server->config.egress = egress;
  /* Runs after the new set is in place, so each session and channel is judged against the new
     credentials and rules. */
  reload__end_sessions(server, &ended);
  reload__end_channels(server, &ended);
  server_stats_count(&server->stats, SERVER_STAT_RELOADED);
  SERVER_LOG_INFO(
      "Reloaded: %d credentials%s%s; ended for a credential that is gone %d sessions and %d "
      "channels, for a target now refused %d sessions and %d channels",
      server->config.credentials.count, server->config.egress_file != NULL ? ", the rules of " : "",
      server->config.egress_file != NULL ? server->config.egress_file : "",
      ended.sessions_credential, ended.channels_credential, ended.sessions_target,
      ended.channels_target);
  return 0;
}
