/*
 * Encodes a connect target as a type byte, the port and the address, copied in network order as
 * the sockaddr holds them, into a fixed-size block, and decodes such a block back into a sockaddr.
 */
#include "doze/target.h"

#include <netinet/in.h>
#include <sodium.h>
#include <string.h>

#include "doze/errors.h"

/* Port at bytes 1 and 2, address from byte 3: 4 bytes for IPv4, 16 for IPv6. */
#define TARGET_PORT_OFFSET 1
#define TARGET_ADDR_OFFSET 3

int doze_target_serialize(const struct sockaddr* addr, uint8_t* out, size_t capacity) {
  size_t used;

  if (capacity < DOZE_TARGET_SIZE) return DOZE_ENOBUFS;
  /* Only IPv4 and IPv6 have a layout. */
  if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return DOZE_EINVAL;

  if (addr->sa_family == AF_INET) {
    const struct sockaddr_in* in4 = (const struct sockaddr_in*)addr;
    out[0] = DOZE_TARGET_IPV4;
    memcpy(out + TARGET_PORT_OFFSET, &in4->sin_port, 2);
    memcpy(out + TARGET_ADDR_OFFSET, &in4->sin_addr, 4);
    /* 7 bytes for IPv4, 19 for IPv6; the sealed bytes after them are random. */
    used = TARGET_ADDR_OFFSET + 4;
  } else {
    const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)addr;
    out[0] = DOZE_TARGET_IPV6;
    memcpy(out + TARGET_PORT_OFFSET, &in6->sin6_port, 2);
    memcpy(out + TARGET_ADDR_OFFSET, &in6->sin6_addr, 16);
    used = TARGET_ADDR_OFFSET + 16;
  }
  /* Random where sealed, for the reason the session keys' padding is (common/session_keys.c). */
  randombytes_buf(out + used, DOZE_TARGET_SEALED_SIZE - used);
  memset(out + DOZE_TARGET_SEALED_SIZE, 0, DOZE_TARGET_SIZE - DOZE_TARGET_SEALED_SIZE);
  return DOZE_TARGET_SIZE;
}

int doze_target_parse(const uint8_t* in, size_t len, struct sockaddr_storage* addr) {
  /* Needs only the sealed part, not the zeroed tail, and returns that size as the bytes consumed. */
  if (len < DOZE_TARGET_SEALED_SIZE) return DOZE_ENOBUFS;
  /* Leaves scope id, flow info and padding at zero. */
  memset(addr, 0, sizeof(*addr));
  if (in[0] == DOZE_TARGET_IPV4) {
    struct sockaddr_in* in4 = (struct sockaddr_in*)addr;
    in4->sin_family = AF_INET;
    memcpy(&in4->sin_port, in + TARGET_PORT_OFFSET, 2);
    memcpy(&in4->sin_addr, in + TARGET_ADDR_OFFSET, 4);
  } else if (in[0] == DOZE_TARGET_IPV6) {
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)addr;
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_port, in + TARGET_PORT_OFFSET, 2);
    memcpy(&in6->sin6_addr, in + TARGET_ADDR_OFFSET, 16);
  } else {
    /* An unknown type byte is rejected, leaving `addr` zeroed. */
    return DOZE_EINVAL;
  }
  return DOZE_TARGET_SEALED_SIZE;
}
