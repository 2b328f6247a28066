#include "server/client_key.h"

#include <netinet/in.h>
#include <string.h>

/* The address of `addr` in key form, keeping `ipv4_bytes` of an IPv4 address or `ipv6_bytes` of
 * an IPv6 one. */
static void client__key(const struct sockaddr* addr, int ipv4_bytes, int ipv6_bytes,
                        uint8_t key[SERVER_CLIENT_KEY_SIZE]) {
  memset(key, 0, SERVER_CLIENT_KEY_SIZE);
  if (addr->sa_family == AF_INET) {
    key[10] = 0xff;
    key[11] = 0xff;
    memcpy(key + 12, &((const struct sockaddr_in*)addr)->sin_addr, (size_t)ipv4_bytes);
  } else if (addr->sa_family == AF_INET6) {
    memcpy(key, &((const struct sockaddr_in6*)addr)->sin6_addr, (size_t)ipv6_bytes);
  }
}

void server_client_key(const struct sockaddr* addr, uint8_t key[SERVER_CLIENT_KEY_SIZE]) {
  client__key(addr, 4, 8, key);
}

void server_network_key(const struct sockaddr* addr, uint8_t key[SERVER_CLIENT_KEY_SIZE]) {
  client__key(addr, 4, 6, key);
}
