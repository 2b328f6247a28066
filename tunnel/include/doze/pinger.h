/* The pinger: measures the round-trip time to location servers. It has a loop on a thread of its
 * own; its host asks for pings from any thread and gets one result per ping on that thread. */
#ifndef DOZE_PINGER_H_
#define DOZE_PINGER_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "doze/credential.h"
#include "doze/loop_thread.h"
#include "doze/qproc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct doze_pinger_s doze_pinger_t;
typedef struct doze_pinger_udp_s doze_pinger_udp_t;

/* One result per ping, on the pinger's loop thread: the round-trip time in milliseconds (rounded
 * down), or -1 when no answer came within a second. */
typedef void (*doze_ping_result_cb)(uint64_t token, const struct sockaddr* address, int32_t rtt_ms,
                                    void* user);

struct doze_pinger_s {
  /* private; touched by the thread driving the loop unless noted */
  doze_loop_thread_t lt;        /* the loop, its thread, and whether it runs (lt.closing) */
  doze_qproc_t work_qproc;      /* ping requests from host threads */
  doze_credential_t credential; /* parsed at run */
  doze_pinger_udp_t* pings;     /* uthash table of pings in flight, keyed by token */
};

/* Sets the pinger up and starts the crypto library; the loop does not run yet. Returns 0;
 * set-up failures are assertion failures. */
int doze_pinger_init(doze_pinger_t* pinger);

/* Starts the loop thread and returns once the loop runs: 0, DOZE_EACCES when the built-in
 * credential cannot be parsed, or the thread creation's libuv code. */
int doze_pinger_run(doze_pinger_t* pinger);

/* The same with the credential whose blob is the first 192 of `len` bytes at `blob` instead of the
 * built-in one; the blob is parsed at once and need not outlive the call. DOZE_EACCES when `len`
 * is below 192. */
int doze_pinger_run_with_credential(doze_pinger_t* pinger, const uint8_t* blob, size_t len);

/* Queues a ping of `server` (IPv4 or IPv6, port set) under `token`; `cb` gets its one result with
 * `user`. A request whose token is in flight already, or that arrives while the pinger is
 * stopped, is dropped without a result. Any thread, until doze_pinger_close is called. Returns 0;
 * UV_ENOMEM when the request cannot be allocated; UV_ECANCELED when it raced
 * doze_pinger_close (no result then). */
int doze_pinger_ping(doze_pinger_t* pinger, uint64_t token, const struct sockaddr* server,
                     doze_ping_result_cb cb, void* user);

/* Stops the loop thread and closes the pings in flight without reporting them, driving the loop
 * on the calling thread until they are gone. Does nothing when the pinger is not running. */
void doze_pinger_stop(doze_pinger_t* pinger);

/* Stops the pinger if it runs, drops queued requests, closes the loop and fills the object with
 * 0xFF bytes. Host thread, once. */
void doze_pinger_close(doze_pinger_t* pinger);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_PINGER_H_ */
