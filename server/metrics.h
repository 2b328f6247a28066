/* What the server is doing, in the Prometheus text format: sessions and channels open, what was
 * accepted, refused (by reason) and closed (by cause), bytes relayed each way, the replay memory
 * and store, the credentials in force and reloads, and the descriptors and memory the process
 * holds. */
#ifndef SERVER_METRICS_H_
#define SERVER_METRICS_H_

#include "server/server.h"
#include "server/text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the page for `server` (a server_t) into `body`: a server_metrics_render_cb. Loop
 * thread. */
void server_metrics_render(void* server, server_text_t* body);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_METRICS_H_ */
