/* The client credential: a 192-byte blob that identifies the client to the location server. */
#ifndef DOZE_CREDENTIAL_H_
#define DOZE_CREDENTIAL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOZE_CREDENTIAL_SIZE 192

/* Blob layout: header 0-23, number 24-31 (little-endian), tag 32-55, ticket 56-151, key 152-183,
 * reserved 184-191. Everything but the key is copied into every hello. */
typedef struct doze_credential_s {
  uint8_t header[24];
  uint64_t number;
  uint8_t tag[24];
  uint8_t ticket[96];
  uint8_t key[32]; /* seals the blocks of a hello; never sent */
} doze_credential_t;

/* The built-in blob, the same bytes for client, pinger and location server. */
extern const uint8_t doze_credential_builtin[DOZE_CREDENTIAL_SIZE];
extern const size_t doze_credential_builtin_len;

/* Parses `len` bytes of `blob` into `cred`: returns 192, or DOZE_ENOBUFS when the blob is
 * shorter than 192 bytes. */
int doze_credential_parse(const uint8_t* blob, size_t len, doze_credential_t* cred);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_CREDENTIAL_H_ */
