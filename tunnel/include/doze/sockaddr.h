/* Socket address helpers shared by the client, the pinger and the location server. */
#ifndef DOZE_SOCKADDR_H_
#define DOZE_SOCKADDR_H_

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes that carry an address's value: 16 for IPv4, 28 for any other family. */
static inline size_t doze_sockaddr_len(const struct sockaddr* addr) {
  return addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

/* Copies the value of `addr` into zero-filled storage. */
static inline void doze_sockaddr_copy(struct sockaddr_storage* dst, const struct sockaddr* addr) {
  memset(dst, 0, sizeof(*dst));
  memcpy(dst, addr, doze_sockaddr_len(addr));
}

#ifdef __cplusplus
}
#endif

#endif /* DOZE_SOCKADDR_H_ */
