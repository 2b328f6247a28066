/* Socket address helpers of the location server's UDP side: comparing and printing. */
#ifndef SERVER_UDP_ADDR_H_
#define SERVER_UDP_ADDR_H_

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <uv.h>

/* "address:port", or "[address]:port" for IPv6: room for the longest. */
#define SERVER_UDP_ADDR_TEXT_SIZE 64

/* Whether two IPv4 or IPv6 addresses have the same family, address and port. */
static inline int server_udp_addr_equal(const struct sockaddr* a, const struct sockaddr* b) {
  if (a->sa_family != b->sa_family) return 0;
  if (a->sa_family == AF_INET) {
    const struct sockaddr_in* a4 = (const struct sockaddr_in*)a;
    const struct sockaddr_in* b4 = (const struct sockaddr_in*)b;
    return a4->sin_port == b4->sin_port && a4->sin_addr.s_addr == b4->sin_addr.s_addr;
  }
  const struct sockaddr_in6* a6 = (const struct sockaddr_in6*)a;
  const struct sockaddr_in6* b6 = (const struct sockaddr_in6*)b;
  return a6->sin6_port == b6->sin6_port &&
         memcmp(&a6->sin6_addr, &b6->sin6_addr, sizeof(a6->sin6_addr)) == 0;
}

/* Writes the address as text for log lines and returns `text`. */
static inline const char* server_udp_addr_text(const struct sockaddr* addr,
                                               char text[SERVER_UDP_ADDR_TEXT_SIZE]) {
  char ip[INET6_ADDRSTRLEN] = "?";
  int port = 0;

  if (addr->sa_family == AF_INET) {
    uv_ip4_name((const struct sockaddr_in*)addr, ip, sizeof(ip));
    port = ntohs(((const struct sockaddr_in*)addr)->sin_port);
    snprintf(text, SERVER_UDP_ADDR_TEXT_SIZE, "%s:%d", ip, port);
  } else {
    uv_ip6_name((const struct sockaddr_in6*)addr, ip, sizeof(ip));
    port = ntohs(((const struct sockaddr_in6*)addr)->sin6_port);
    snprintf(text, SERVER_UDP_ADDR_TEXT_SIZE, "[%s]:%d", ip, port);
  }
  return text;
}

#endif /* SERVER_UDP_ADDR_H_ */
