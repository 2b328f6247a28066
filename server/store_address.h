/* Where the replay store of a fleet is: "redis://HOST[:PORT][/DB]" (HOST a name, an IPv4 address
 * or a bracketed IPv6 address; port 6379 and database 0 unless given) or "unix:PATH". */
#ifndef SERVER_STORE_ADDRESS_H_
#define SERVER_STORE_ADDRESS_H_

#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_STORE_DEFAULT_PORT 6379
/* Databases a store numbers from 0; more than any store is set up with. */
#define SERVER_STORE_DB_MAX 9999
#define SERVER_STORE_HOST_SIZE 256
#define SERVER_STORE_TEXT_SIZE (SERVER_STORE_HOST_SIZE + 32)

typedef struct server_store_address_s {
  char text[SERVER_STORE_TEXT_SIZE]; /* as given, for log lines */
  char host[SERVER_STORE_HOST_SIZE]; /* without brackets; empty for a Unix socket */
  char path[sizeof(((struct sockaddr_un*)0)->sun_path)]; /* the Unix socket's */
  int port;
  int db;
} server_store_address_t;

/* Reads `text` into `out`. Returns 0, or UV_EINVAL for anything else (a port outside 1-65535, a
 * database past SERVER_STORE_DB_MAX, a user or password, a path too long for a socket). */
int server_store_address_parse(const char* text, server_store_address_t* out);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_STORE_ADDRESS_H_ */
