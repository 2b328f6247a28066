/* The target address block: where a tunnelled connection or channel is going. */
#ifndef DOZE_TARGET_H_
#define DOZE_TARGET_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Serialized area: family tag (1 IPv4, 2 IPv6), port (network order), 4 or 16 address bytes,
 * random padding up to byte 29 and zeros after. Only the first 30 bytes are sealed into a
 * hello. */
#define DOZE_TARGET_SIZE 48
#define DOZE_TARGET_SEALED_SIZE 30
#define DOZE_TARGET_IPV4 1
#define DOZE_TARGET_IPV6 2

/* Writes the 48-byte area for an IPv4 or IPv6 address: returns 48, DOZE_ENOBUFS when `capacity`
 * is below 48, DOZE_EINVAL for another family. */
int doze_target_serialize(const struct sockaddr* addr, uint8_t* out, size_t capacity);

/* Reads the sealed part back into `addr` (the server's side; flow and scope are 0): returns 30,
 * DOZE_ENOBUFS when `len` is below 30, DOZE_EINVAL for an unknown family tag. */
int doze_target_parse(const uint8_t* in, size_t len, struct sockaddr_storage* addr);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_TARGET_H_ */
