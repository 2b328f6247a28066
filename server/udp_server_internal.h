/* What the server's channels call back into the server with. */
#ifndef SERVER_UDP_SERVER_INTERNAL_H_
#define SERVER_UDP_SERVER_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "server/udp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends `len` bytes to `to` from the listener at once; a failure is logged and the datagram
 * dropped, as UDP would. */
void server_udp__reply(server_udp_t* server, const struct sockaddr* to, const void* data,
                       size_t len);

/* One whole datagram of `len` (at least 1) bytes received on the listener from `from`: a hello,
 * or a sealed datagram of the sender's channel. */
void server_udp__datagram(server_udp_t* server, const uint8_t* data, size_t len,
                          const struct sockaddr* from);

/* Logs and counts a refused replay of `what` (a ping, a channel hello) from `sender`; `result` is
 * SERVER_REPLAY_SEEN or _FULL; `where` is added to the line. */
void server_udp__refused_replay(server_udp_t* server, const char* what,
                                const struct sockaddr* sender, int result, const char* where);

/* A channel's storage was freed: the server may have finished closing. */
void server_udp__channel_gone(server_udp_t* server);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_UDP_SERVER_INTERNAL_H_ */
