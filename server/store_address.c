#include "server/store_address.h"

#include <stdlib.h>
#include <string.h>
#include <uv.h>

#define STORE_REDIS_SCHEME "redis://"
#define STORE_UNIX_SCHEME "unix:"

/* A whole decimal number of 1 to 5 digits from `min` to `max`, `len` characters long. */
static int store__number(const char* text, size_t len, int min, int max, int* out) {
  char digits[6];

  /* Only digits, and at most five of them, so atoi cannot overflow an int before the range check. */
  if (len == 0 || len >= sizeof(digits) || strspn(text, "0123456789") < len) return UV_EINVAL;
  memcpy(digits, text, len);
  digits[len] = '\0';
  *out = atoi(digits);
  return *out >= min && *out <= max ? 0 : UV_EINVAL;
}

/* "HOST[:PORT][/DB]" after the scheme. */
static int store__parse_redis(const char* rest, server_store_address_t* out) {
  const char* slash = strchr(rest, '/');
  size_t authority = slash != NULL ? (size_t)(slash - rest) : strlen(rest);
  const char* host = rest;
  size_t host_len;
  const char* port = NULL;

  /* The authority ends at the first '/'; an '@' in it would carry a user or password. */
  if (memchr(rest, '@', authority) != NULL) return UV_EINVAL;
  if (rest[0] == '[') {
    const char* close = memchr(rest, ']', authority);
    if (close == NULL) return UV_EINVAL;
    host = rest + 1;
    host_len = (size_t)(close - host);
    /* After ']' only ":PORT" may follow: "[::1]:6380/2" gives host ::1, port 6380 and database 2. */
    if (close + 1 < rest + authority) {
      if (close[1] != ':') return UV_EINVAL;
      port = close + 2;
    }
  } else {
    const char* colon = memchr(rest, ':', authority);
    /* An unbracketed IPv6 address splits at its first colon into an empty host and is refused
       below. */
    host_len = colon != NULL ? (size_t)(colon - rest) : authority;
    if (colon != NULL) port = colon + 1;
  }
  if (host_len == 0 || host_len >= sizeof(out->host)) return UV_EINVAL;
  memcpy(out->host, host, host_len);
  out->host[host_len] = '\0';
  if (strpbrk(out->host, "[]/?#@ ") != NULL) return UV_EINVAL;
  if (port != NULL &&
      store__number(port, (size_t)(rest + authority - port), 1, 65535, &out->port) != 0) {
    return UV_EINVAL;
  }
  /* A trailing "/" with no number is refused, as an empty port is. */
  if (slash != NULL &&
      store__number(slash + 1, strlen(slash + 1), 0, SERVER_STORE_DB_MAX, &out->db) != 0) {
    return UV_EINVAL;
  }
  return 0;
}

int server_store_address_parse(const char* text, server_store_address_t* out) {
  size_t len = strlen(text);

  memset(out, 0, sizeof(*out));
  out->port = SERVER_STORE_DEFAULT_PORT;
  if (len >= sizeof(out->text)) return UV_EINVAL;
  memcpy(out->text, text, len + 1);
  if (strncmp(text, STORE_UNIX_SCHEME, strlen(STORE_UNIX_SCHEME)) == 0) {
    const char* path = text + strlen(STORE_UNIX_SCHEME);
    if (path[0] == '\0' || strlen(path) >= sizeof(out->path)) return UV_EINVAL;
    memcpy(out->path, path, strlen(path) + 1);
    return 0;
  }
  if (strncmp(text, STORE_REDIS_SCHEME, strlen(STORE_REDIS_SCHEME)) != 0) return UV_EINVAL;
  return store__parse_redis(text + strlen(STORE_REDIS_SCHEME), out);
}
