/* The crypto packet: an AEAD envelope (IETF ChaCha20-Poly1305) with an explicit, variable-length
 * message counter, for every tunnelled datagram and for the sealed blocks of a hello.
 *
 * Wire: header (counter length n in the high nibble, 0xA in the low nibble), the counter in n
 * bytes little-endian, the ciphertext, the 16-byte tag. */
#ifndef DOZE_CRYPTO_H_
#define DOZE_CRYPTO_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOZE_CRYPTO_KEY_SIZE 32
#define DOZE_CRYPTO_NONCE_SIZE 12
#define DOZE_CRYPTO_TAG_SIZE 16
/* Header, tag and one counter byte: the length of a packet with an empty plaintext. */
#define DOZE_CRYPTO_MIN_PACKET 18
/* Bytes a packet adds to its plaintext besides its n counter bytes. */
#define DOZE_CRYPTO_OVERHEAD 17
#define DOZE_CRYPTO_HEADER_LOW 0x0A
/* Authenticated with every packet, with its NUL and then the header byte: it binds each packet
 * to this format version. Not transmitted. */
#define DOZE_CRYPTO_AD "QMGLIC CQFAKH EAFUFUE 2.5.7"
#define DOZE_CRYPTO_AD_SIZE (sizeof(DOZE_CRYPTO_AD) + 1)

/* One direction of one channel; used by one loop thread only. */
typedef struct doze_crypto_s {
  uint8_t header;     /* header byte of the last packet written or read */
  uint64_t counter;   /* last counter written (sealing) or read (opening) */
  size_t counter_len; /* counter bytes of the last packet, 1 to 8 */
  const uint8_t* key; /* 32 bytes, not copied: must outlive the context */
} doze_crypto_t;

/* Starts the crypto library once per process: 0, or DOZE_EPROTONOSUPPORT when it cannot. */
int doze_crypto_startup(void);

/* Zeroes the context and stores the key pointer. */
void doze_crypto_init(doze_crypto_t* ctx, const uint8_t* key);

/* Seals `len` bytes of `plain` with the next counter into `out` (which may be `plain` moved
 * forward by the header and counter) and returns the packet length, `len` + n + 17. Errors:
 * DOZE_ENOBUFS when `capacity` is too small (the counter value is used up all the same, so it
 * is never sealed twice); DOZE_EILSEQ when sealing fails or the counter is exhausted. */
int doze_crypto_encode(doze_crypto_t* ctx, const uint8_t* plain, size_t len, uint8_t* out,
                       size_t capacity);

/* Opens the packet of `len` bytes into `out` and returns the plaintext length. `capacity` must
 * hold the ciphertext and the tag (`len` - 1 - n bytes); the plaintext is left at the start.
 * Errors: DOZE_ENOBUFS for a packet too short or a capacity too small; DOZE_EPROTONOSUPPORT for
 * a header whose low nibble is not 0xA; DOZE_EILSEQ for a counter length outside 1 to 8, a
 * counter of 0, or a packet that does not authenticate. No replay check is made. */
int doze_crypto_decode(doze_crypto_t* ctx, const uint8_t* packet, size_t len, uint8_t* out,
                       size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_CRYPTO_H_ */
