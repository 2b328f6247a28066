/* The events of a hiredis connection on a libuv loop: its socket watched by a poll handle, read
 * and written when ready. Unlike the adapter hiredis ships, an error the poll reports is handed on
 * to hiredis as readiness, so that it reads the socket's error and ends the connection (a refused
 * connect, a reset) instead of waiting on a socket nobody watches any more. */
#ifndef SERVER_STORE_EVENTS_H_
#define SERVER_STORE_EVENTS_H_

#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

struct redisAsyncContext;

/* Watches `context`'s socket on `loop` until hiredis lets the context go. Returns 0, or a libuv
 * code (nothing attached). */
int server_store_events_attach(struct redisAsyncContext* context, uv_loop_t* loop);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_STORE_EVENTS_H_ */
