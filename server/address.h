/* Socket addresses as the command line and the log lines write them: 127.0.0.1:1080, ::1,
 * [::1]:1080. */
#ifndef SERVER_ADDRESS_H_
#define SERVER_ADDRESS_H_

#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for "[IPv6 text]:65535" and its NUL. */
#define SERVER_ADDRESS_TEXT_SIZE 56

/* Reads "IPv4", "IPv4:PORT", "IPv6" or "[IPv6]:PORT" into `out`; a missing port is
 * `default_port`. An unbracketed text with several colons is an IPv6 address without port.
 * Returns 0, or UV_EINVAL for anything else (port outside 0-65535 included). */
int server_address_parse(const char* text, int default_port, struct sockaddr_storage* out);

/* Writes `addr` in the form server_address_parse reads ("?" for another family). Returns `out`. */
const char* server_address_format(const struct sockaddr* addr, char* out, size_t size);

/* The port of an IPv4 or IPv6 address, in host order (0 for another family). */
int server_address_port(const struct sockaddr* addr);

/* Whether two IPv4 or IPv6 addresses have the same family, address and port. */
int server_address_equal(const struct sockaddr* a, const struct sockaddr* b);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_ADDRESS_H_ */
