/*
 * Picks and binds the local address that outbound TCP connections leave from. server_egress_source
 * copies the listen address a client reached, with its port cleared, when that address is specific
 * and of the target's family. server_egress_source_bind_tcp turns that choice into a socket bound
 * to it and given to a libuv TCP handle. When no source is chosen, the handle is left unopened,
 * and libuv makes its own socket at connect.
 */
#include "server/egress_source.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "doze/sockaddr.h"

static int source__is_wildcard(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    return ((const struct sockaddr_in*)addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  /* Any family other than AF_INET is read as sockaddr_in6, so the address must be IPv4 or IPv6. */
  return memcmp(&((const struct sockaddr_in6*)addr)->sin6_addr, &in6addr_any,
                sizeof(in6addr_any)) == 0;
}

int server_egress_source(const struct sockaddr* listen_addr, const struct sockaddr* target,
                         struct sockaddr_storage* source) {
  if (listen_addr->sa_family != target->sa_family || source__is_wildcard(listen_addr)) return 0;
  doze_sockaddr_copy(source, listen_addr);
  if (source->ss_family == AF_INET) {
    ((struct sockaddr_in*)source)->sin_port = 0;
  } else {
    ((struct sockaddr_in6*)source)->sin6_port = 0;
  }
  return 1;
}

int server_egress_source_bind_tcp(uv_tcp_t* handle, const struct sockaddr* listen_addr,
                                  const struct sockaddr* target) {
  struct sockaddr_storage source;
  const int on = 1;
  int fd;
  int r;

  /* A return of 0 here is success with nothing bound. */
  if (!server_egress_source(listen_addr, target, &source)) return 0;
  fd = socket(source.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return uv_translate_sys_error(errno);
  /* Without it bind takes a port of its own for the address, and the ports of one source
   * address would run out long before the connections to many targets do. */
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
  if (bind(fd, (const struct sockaddr*)&source,
           doze_sockaddr_len((const struct sockaddr*)&source)) != 0) {
    r = uv_translate_sys_error(errno);
    close(fd);
    return r;
  }
  r = uv_tcp_open(handle, fd);
  /* uv_tcp_open failed, so the descriptor is still ours to close, and the handle is left without a
     socket. */
  if (r != 0) close(fd);
  return r;
}
