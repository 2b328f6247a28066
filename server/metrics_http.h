/* A small HTTP/1.1 responder on the loop for one page: GET /metrics. Anything else gets 404
 * (another path) or 405 (another method), a malformed request 400 and one too long 431; every
 * answer closes its connection. Connections are capped (a new one beyond closes the oldest),
 * requests bounded in size and given a time limit, so that nothing a caller does can hold the loop
 * or its memory. */
#ifndef SERVER_METRICS_HTTP_H_
#define SERVER_METRICS_HTTP_H_

#include <stddef.h>
#include <sys/socket.h>
#include <uv.h>

#include "doze/queue.h"
#include "server/text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_METRICS_CONNECTIONS_MAX 16
#define SERVER_METRICS_REQUEST_MAX 4096
#define SERVER_METRICS_TIMEOUT_MS 5000
#define SERVER_METRICS_BODY_MAX (4 << 20)
#define SERVER_METRICS_PATH "/metrics"
#define SERVER_METRICS_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"

/* Writes the page into `body`. */
typedef void (*server_metrics_render_cb)(void* data, server_text_t* body);

typedef struct server_metrics_http_s {
  /* read-only */
  struct sockaddr_storage addr; /* as bound */
  /* private */
  uv_loop_t* loop;
  uv_tcp_t listener;
  server_metrics_render_cb render;
  void* render_data;
  doze_queue_t connections; /* oldest first */
  int connection_count;
} server_metrics_http_t;

/* Listens on `addr` (port 0: any) on `loop`; each page comes from `render(render_data, ...)`.
 * Returns 0 or the code of the failed bind or listen; close it with server_metrics_http_close
 * either way. */
int server_metrics_http_init(server_metrics_http_t* http, uv_loop_t* loop,
                             const struct sockaddr* addr, server_metrics_render_cb render,
                             void* render_data);

/* Closes the listener and every connection; the storage may go once the loop has closed them. */
void server_metrics_http_close(server_metrics_http_t* http);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_METRICS_HTTP_H_ */
