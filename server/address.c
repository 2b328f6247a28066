/*
 * Parses and formats IPv4 and IPv6 socket addresses with an optional port through libuv's address
 * helpers, and compares them or reads their port. server_address_parse splits the text into host
 * and port, copies the host into a bounded buffer and lets address__parse_ip decide the family.
 * Failures return UV_EINVAL and may leave `out` zeroed.
 */
#include "server/address.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

/* Reads a decimal port of 1 to 5 digits; returns it or -1. */
static int address__parse_port(const char* text) {
  size_t len = strlen(text);
  long port;
  char* end;

  /* Only digits pass, so the signs and spaces strtol would accept are refused. Five digits are at
     most 99999, so only the upper bound is left to check, and port 0 is allowed. */
  if (len == 0 || len > 5 || strspn(text, "0123456789") != len) return -1;
  port = strtol(text, &end, 10);
  return port <= 65535 ? (int)port : -1;
}

static int address__parse_ip(const char* host, int port, int bracketed,
                             struct sockaddr_storage* out) {
  memset(out, 0, sizeof(*out));
  /* A bracketed host is never tried as IPv4. */
  if (!bracketed && uv_ip4_addr(host, port, (struct sockaddr_in*)out) == 0) return 0;
  /* IPv6 is tried only for a host with a colon. */
  if (strchr(host, ':') != NULL && uv_ip6_addr(host, port, (struct sockaddr_in6*)out) == 0) {
    return 0;
  }
  return UV_EINVAL;
}

int server_address_parse(const char* text, int default_port, struct sockaddr_storage* out) {
  char host[INET6_ADDRSTRLEN];
  const char* colon;
  const char* close;
  size_t host_len;
  int port = default_port;
  /* An empty text is not bracketed and fails on host_len 0 below. */
  int bracketed = text[0] == '[';

  if (bracketed) {
    close = strchr(text, ']');
    if (close == NULL) return UV_EINVAL;
    /* For "[::1]:1080", ']' is at index 4 and host_len is 3, the characters between the brackets. */
    host_len = (size_t)(close - text - 1);
    /* Only ":PORT" may follow ']'. "[::1]:" gives an empty port, which fails as -1. */
    if (close[1] != '\0') {
      if (close[1] != ':') return UV_EINVAL;
      port = address__parse_port(close + 2);
    }
    /* The copy below must start after '['. */
    text++;
  } else {
    colon = strchr(text, ':');
    host_len = strlen(text);
    /* One colon separates the port; more belong to an IPv6 address. */
    if (colon != NULL && strchr(colon + 1, ':') == NULL) {
      host_len = (size_t)(colon - text);
      port = address__parse_port(colon + 1);
    }
  }
  /* A host too long for an IPv6 text is refused before it is copied. */
  if (port < 0 || host_len == 0 || host_len >= sizeof(host)) return UV_EINVAL;
  memcpy(host, text, host_len);
  host[host_len] = '\0';
  return address__parse_ip(host, port, bracketed, out);
}

const char* server_address_format(const struct sockaddr* addr, char* out, size_t size) {
  char ip[INET6_ADDRSTRLEN];

  if (addr->sa_family == AF_INET) {
    const struct sockaddr_in* in4 = (const struct sockaddr_in*)addr;
    uv_ip4_name(in4, ip, sizeof(ip));
    /* The port is stored in network order and printed in host order. */
    snprintf(out, size, "%s:%d", ip, ntohs(in4->sin_port));
  } else if (addr->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)addr;
    uv_ip6_name(in6, ip, sizeof(ip));
    /* The brackets keep the port's colon apart from the address's, so server_address_parse reads
       it back. */
    snprintf(out, size, "[%s]:%d", ip, ntohs(in6->sin6_port));
  } else {
    snprintf(out, size, "?");
  }
  return out;
}

int server_address_equal(const struct sockaddr* a, const struct sockaddr* b) {
  if (a->sa_family != b->sa_family) return 0;
  if (a->sa_family == AF_INET) {
    const struct sockaddr_in* a4 = (const struct sockaddr_in*)a;
    const struct sockaddr_in* b4 = (const struct sockaddr_in*)b;
    /* Only family, port and address are compared. For IPv6, the scope id and flow label are
       ignored. */
    return a4->sin_port == b4->sin_port && a4->sin_addr.s_addr == b4->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const struct sockaddr_in6* a6 = (const struct sockaddr_in6*)a;
    const struct sockaddr_in6* b6 = (const struct sockaddr_in6*)b;
    return a6->sin6_port == b6->sin6_port &&
           memcmp(&a6->sin6_addr, &b6->sin6_addr, sizeof(a6->sin6_addr)) == 0;
  }
  return 0;
}

int server_address_port(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) return ntohs(((const struct sockaddr_in*)addr)->sin_port);
  if (addr->sa_family == AF_INET6) return ntohs(((const struct sockaddr_in6*)addr)->sin6_port);
  return 0;
}
