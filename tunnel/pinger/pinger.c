/*
 * Runs ping requests from host threads on the pinger's own loop thread. doze_pinger_ping copies
 * each request into a heap work item and pushes it on a queue. The loop thread takes it in
 * pinger__udp_process, which starts a UDP ping keyed by its token in the pinger's hash table
 * unless that token is already in flight or the pinger is closing. Stopping starts the close of
 * every ping still in the table, and closing then releases the queue and the loop thread.
 */
#include "doze/pinger.h"

#include <stdlib.h>
#include <string.h>

#include "doze/crypto.h"
#include "doze/errors.h"
#include "doze/log.h"
#include "doze/sockaddr.h"
#include "tunnel/pinger/pinger_udp.h"

/* One ping request on its way from a host thread to the loop thread. */
typedef struct doze_pinger_work_s {
  doze_qproc_item_t item;
  doze_pinger_t* pinger;
  doze_ping_result_cb callback;
  uint64_t token;
  struct sockaddr_storage server;
  void* user;
} doze_pinger_work_t;

static void pinger__start_ping(doze_pinger_t* pinger, const doze_pinger_work_t* work) {
  doze_pinger_udp_t* ping;

  ping = calloc(1, sizeof(*ping));
  /* A failed allocation drops the request, and no result callback is made for it. */
  if (ping == NULL) {
    DOZE_LOG_ERROR("Cannot allocate memory for UDP ping channel.");
    return;
  }
  doze_pinger_udp_init(pinger, ping, work->token, &pinger->credential,
                       (const struct sockaddr*)&work->server, work->callback, work->user);
  HASH_ADD(hh, pinger->pings, token, sizeof(ping->token), ping);
  /* Decremented again once the ping's last handle has closed and the ping has been freed. */
  pinger->lt.live++;
  doze_pinger_udp_send(ping);
}

static void pinger__udp_process(doze_qproc_item_t* item) {
  doze_pinger_work_t* work = item->data;
  doze_pinger_t* pinger;
  doze_pinger_udp_t* in_flight;

  DOZE_ASSERT(work != NULL);
  pinger = work->pinger;
  DOZE_ASSERT(pinger != NULL);

  /* A token in flight is one result pending already: a second request would make two. */
  HASH_FIND(hh, pinger->pings, &work->token, sizeof(work->token), in_flight);
  if (in_flight == NULL && !pinger->lt.closing) pinger__start_ping(pinger, work);
  /* The work item is freed whether or not a ping started; the ping keeps its own copies of the
     token, address, callback and user pointer. */
  free(work);
}

int doze_pinger_init(doze_pinger_t* pinger) {
  int r;

  DOZE_ASSERT(pinger != NULL);
  memset(pinger, 0, sizeof(*pinger));
  /* The hello's session block is sealed here too; the pinger may well start before any client. */
  r = doze_crypto_startup();
  DOZE_ASSERT_EQ(r, 0);
  doze_loop_thread_init(&pinger->lt);
  r = doze_qproc_init(&pinger->lt.loop, &pinger->work_qproc, pinger__udp_process);
  DOZE_ASSERT_EQ(r, 0);
  return 0;
}

int doze_pinger_run_with_credential(doze_pinger_t* pinger, const uint8_t* blob, size_t len) {
  /* A credential that does not parse keeps the loop from running and yields DOZE_EACCES. */
  if (doze_credential_parse(blob, len, &pinger->credential) < 0) return DOZE_EACCES;
  return doze_loop_thread_run(&pinger->lt);
}

int doze_pinger_run(doze_pinger_t* pinger) {
  return doze_pinger_run_with_credential(pinger, doze_credential_builtin,
                                         doze_credential_builtin_len);
}

int doze_pinger_ping(doze_pinger_t* pinger, uint64_t token, const struct sockaddr* server,
                     doze_ping_result_cb cb, void* user) {
  doze_pinger_work_t* work;
  int r;

  work = calloc(1, sizeof(*work));
  if (work == NULL) {
    DOZE_LOG_ERROR("Cannot allocate memory for UDP ping work item");
    return UV_ENOMEM;
  }
  work->item.data = work;
  work->pinger = pinger;
  work->callback = cb;
  work->token = token;
  doze_sockaddr_copy(&work->server, server);
  work->user = user;
  r = doze_qproc_push(&pinger->work_qproc, &work->item);
  /* Only a queued item is handed over; on a failed push the caller gets the queue's error and the
     item is freed here. */
  if (r != 0) free(work);
  return r;
}

void doze_pinger_stop(doze_pinger_t* pinger) {
  doze_pinger_udp_t* ping;
  doze_pinger_udp_t* tmp;

  if (!doze_loop_thread_stop(&pinger->lt)) return;

  /* From here on the calling thread drives the loop. */
  HASH_ITER(hh, pinger->pings, ping, tmp) {
    /* The pings are only marked closing here; each one leaves the table and is freed in its close
       callback once the loop runs. */
    doze_pinger_udp_close(ping);
  }
  doze_loop_thread_drain(&pinger->lt);
}

void doze_pinger_close(doze_pinger_t* pinger) {
  doze_pinger_stop(pinger);
  doze_qproc_close(&pinger->work_qproc, NULL);
  doze_loop_thread_close(&pinger->lt);
  memset(pinger, 0xFF, sizeof(*pinger));
}
