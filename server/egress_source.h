/* The address a session or channel reaches its target from: the listen address its client
 * reached, so that a destination sees location N's address, as it would with one host per
 * location. A wildcard listen address, or one of the other family than the target's, leaves the
 * choice to the system. */
#ifndef SERVER_EGRESS_SOURCE_H_
#define SERVER_EGRESS_SOURCE_H_

#include <sys/socket.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills `source` with the address, port 0, to send to `target` from when the client reached
 * `listen_addr`. Returns 1, or 0 when the system is to choose. */
int server_egress_source(const struct sockaddr* listen_addr, const struct sockaddr* target,
                         struct sockaddr_storage* source);

/* Opens the socket of `handle` (initialised, not yet opened) bound to the source address for
 * `target`, if there is one; the port is chosen at connect, so that many targets share each
 * source port. Returns 0 or a libuv code; on failure the handle has no socket. */
int server_egress_source_bind_tcp(uv_tcp_t* handle, const struct sockaddr* listen_addr,
                                  const struct sockaddr* target);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_EGRESS_SOURCE_H_ */
