/* The hello: the first bytes sent on every TCP connection, UDP channel and ping towards a
 * location server. 249 bytes, or 297 with the sealed target block of a type-2 hello:
 *
 *   0 type | 1 credential header (24) | 25 number (8, little-endian) | 33 tag (24)
 *   57 ticket (96) | 153 sealed session block (96) | 249 sealed target block (48, type 2 only)
 *
 * Each sealed block is a crypto packet under the credential key with a fresh context, so it
 * carries header 0x1A and counter 1. */
#ifndef DOZE_HELLO_H_
#define DOZE_HELLO_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "doze/credential.h"
#include "doze/session_keys.h"
#include "doze/target.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DOZE_HELLO_CONNECT 2 /* TCP connection, or UDP channel with a target */
#define DOZE_HELLO_DNS 3     /* DNS channel */
#define DOZE_HELLO_PING 4    /* ping */

#define DOZE_HELLO_SIZE 249
#define DOZE_HELLO_TARGET_SIZE 297 /* a type-2 hello with its target block */
#define DOZE_HELLO_SESSION_OFFSET 153
#define DOZE_HELLO_SESSION_BLOCK_SIZE 96
#define DOZE_HELLO_TARGET_BLOCK_SIZE 48
/* Our location server answers an accepted TCP hello with exactly these bytes, then relays. Other
 * servers may answer with anything, and the client then drops their whole first read; these bytes
 * are distinctive enough that a client which sees a read begin with them drops exactly them and
 * keeps the target's first bytes that shared the read. No NUL among them. */
#define DOZE_HELLO_REPLY "\xd0\x7e\x5a\x2b\x91\xc4\x3f\x68"
#define DOZE_HELLO_REPLY_SIZE (sizeof(DOZE_HELLO_REPLY) - 1)
/* What callers reserve for the serialized hello. */
#define DOZE_HELLO_WIRE_CAPACITY 512

typedef struct doze_hello_s {
  uint8_t type;
  uint8_t header[24];
  uint64_t number;
  uint8_t tag[24];
  uint8_t ticket[96];
  uint8_t session[DOZE_HELLO_SESSION_BLOCK_SIZE];
  uint8_t target[DOZE_HELLO_TARGET_BLOCK_SIZE]; /* zero unless type 2 with a target */
} doze_hello_t;

/* Fills a hello of `type` without target block, sealing `keys` with the credential key.
 * Returns 0 or the first negative vevi code met. */
int doze_hello_init(doze_hello_t* hello, const doze_credential_t* cred,
                    const doze_session_keys_t* keys, int type);

/* Fills a type-2 hello including the sealed target block for `target` (IPv4 or IPv6).
 * Returns 0 or the first negative vevi code met (DOZE_EINVAL for another family). */
int doze_hello_init_target(doze_hello_t* hello, const doze_credential_t* cred,
                           const doze_session_keys_t* keys, const struct sockaddr* target);

/* Writes the first 249 bytes: returns 249, or DOZE_ENOBUFS when `capacity` is below 249. */
int doze_hello_serialize(const doze_hello_t* hello, uint8_t* out, size_t capacity);

/* Writes the sealed target block at offset 249 of `out`: returns 297, the length to send, or
 * DOZE_ENOBUFS when `capacity` is below 297. */
int doze_hello_append_target(const doze_hello_t* hello, uint8_t* out, size_t capacity);

/* The length to send for a hello without target block: 249, or DOZE_ENOBUFS when `capacity` is
 * below 249. */
int doze_hello_size(const doze_hello_t* hello, uint8_t* out, size_t capacity);

/* The server's side: reads a received hello back into `hello` and returns its length, 249 or
 * 297 for type 2. DOZE_ENOBUFS when `len` is too short for its type, DOZE_EPROTO for a type
 * other than 2, 3 and 4. The sealed blocks are copied, not opened. */
int doze_hello_parse(const uint8_t* wire, size_t len, doze_hello_t* hello);

/* Opens the session block with the credential `key`: 0, DOZE_EILSEQ when it does not
 * authenticate, or the code of doze_session_keys_parse. */
int doze_hello_open_session(const doze_hello_t* hello, const uint8_t* key,
                            doze_session_keys_t* keys);

/* Opens the target block of a type-2 hello with the credential `key`: 0, DOZE_EILSEQ when it
 * does not authenticate, or the code of doze_target_parse. */
int doze_hello_open_target(const doze_hello_t* hello, const uint8_t* key,
                           struct sockaddr_storage* target);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_HELLO_H_ */
