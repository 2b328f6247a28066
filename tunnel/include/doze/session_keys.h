/* The session keys a UDP channel hands the server inside its hello. */
#ifndef DOZE_SESSION_KEYS_H_
#define DOZE_SESSION_KEYS_H_

#include <stddef.h>
#include <stdint.h>

#include "doze/crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serialized area: flag in byte 0, key_up in 1-32 and key_down in 33-64 when the flag is set,
 * random padding up to byte 77 and zeros after. Only the first 78 bytes are sealed into a hello. */
#define DOZE_SESSION_KEYS_SIZE 96
#define DOZE_SESSION_KEYS_SEALED_SIZE 78

typedef struct doze_session_keys_s {
  uint8_t key_up[DOZE_CRYPTO_KEY_SIZE];   /* client to server */
  uint8_t key_down[DOZE_CRYPTO_KEY_SIZE]; /* server to client */
  int flag; /* 1: the channel's payload is sealed with these keys; 0: no sealing, keys unset */
} doze_session_keys_t;

/* Stores `flag`; a non-zero flag also draws fresh random keys. Returns 0. */
int doze_session_keys_init(doze_session_keys_t* keys, int flag);

/* Writes the 96-byte area: returns 96, or DOZE_ENOBUFS when `capacity` is below 96. */
int doze_session_keys_serialize(const doze_session_keys_t* keys, uint8_t* out, size_t capacity);

/* Reads the sealed part of the area back (the server's side): returns 78, DOZE_ENOBUFS when
 * `len` is below 78, DOZE_EPROTO when the flag byte is neither 0 nor 1. */
int doze_session_keys_parse(const uint8_t* in, size_t len, doze_session_keys_t* keys);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_SESSION_KEYS_H_ */
