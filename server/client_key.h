/* Who a peer is, for fairness: a client is an IPv4 address or an IPv6 /64 (one host commonly
 * holds a whole /64, and counting its addresses one by one would cap nobody), and an IPv6 client
 * belongs to its /48, one site's allocation, whose tens of thousands of /64s would otherwise
 * count as as many strangers. IPv4 addresses are scarce and shared behind NAT: each is a network
 * of its own. Keys are 16 bytes: IPv4 in its mapped form, the bits past the prefix zero. */
#ifndef SERVER_CLIENT_KEY_H_
#define SERVER_CLIENT_KEY_H_

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_CLIENT_KEY_SIZE 16

/* The client of `addr` (IPv4 or IPv6; any other family gives the zero key). */
void server_client_key(const struct sockaddr* addr, uint8_t key[SERVER_CLIENT_KEY_SIZE]);

/* The network of `addr`'s client: the IPv4 address itself, or the IPv6 /48. */
void server_network_key(const struct sockaddr* addr, uint8_t key[SERVER_CLIENT_KEY_SIZE]);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_CLIENT_KEY_H_ */
