/* Declarations shared by the client's own sources and its tests. */
#ifndef DOZE_CLIENT_CLIENT_INTERNAL_H_
#define DOZE_CLIENT_CLIENT_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "doze/client.h"
#include "tunnel/client/client_udp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A connection began closing: later settings answers for it are dropped. */
void doze__client_conn_closing(doze_client_t* client, doze_client_conn_t* conn);

/* A connection's handles are closed: it leaves the list and its storage is freed. */
void doze__client_conn_gone(doze_client_t* client, doze_client_conn_t* conn);

/* A channel's handles are closed: it leaves the channel table and its token's list, and its
 * storage is freed. */
void doze__client_channel_gone(doze_client_t* client, doze_client_udp_t* udp);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_CLIENT_CLIENT_INTERNAL_H_ */
