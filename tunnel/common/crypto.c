#include "doze/crypto.h"

#include <sodium.h>
#include <string.h>

#include "doze/errors.h"
#include "tunnel/common/byteorder.h"

#define CRYPTO_COUNTER_MAX_LEN 8

/* The fewest bytes that hold the counter: skip zero bytes from the top, keeping at least one. */
static size_t crypto__counter_len(uint64_t counter) {
  size_t n = CRYPTO_COUNTER_MAX_LEN;
  while (n > 1 && (counter >> (8 * (n - 1))) == 0) n--;
  return n;
}

static void crypto__nonce(uint64_t counter, uint8_t nonce[DOZE_CRYPTO_NONCE_SIZE]) {
  memset(nonce, 0, 4);
  doze__store_le64(nonce + 4, counter);
}

static void crypto__ad(uint8_t header, uint8_t ad[DOZE_CRYPTO_AD_SIZE]) {
  memcpy(ad, DOZE_CRYPTO_AD, sizeof(DOZE_CRYPTO_AD));
  ad[DOZE_CRYPTO_AD_SIZE - 1] = header;
}

int doze_crypto_startup(void) {
  /* 1 means already started, which is as good. */
  return sodium_init() < 0 ? DOZE_EPROTONOSUPPORT : 0;
}

void doze_crypto_init(doze_crypto_t* ctx, const uint8_t* key) {
  ctx->header = 0;
  ctx->counter = 0;
  ctx->counter_len = 0;
  ctx->key = key;
}

int doze_crypto_encode(doze_crypto_t* ctx, const uint8_t* plain, size_t len, uint8_t* out,
                       size_t capacity) {
  uint8_t nonce[DOZE_CRYPTO_NONCE_SIZE];
  uint8_t ad[DOZE_CRYPTO_AD_SIZE];
  size_t n;

  /* Wrapping to 0 would start reusing nonces under the same key. */
  if (ctx->counter == UINT64_MAX) return DOZE_EILSEQ;
  /* Counted before any check, so a failed encode never leaves a value to be sealed twice. */
  ctx->counter++;
  n = crypto__counter_len(ctx->counter);
  ctx->counter_len = n;
  ctx->header = (uint8_t)((n << 4) | DOZE_CRYPTO_HEADER_LOW);

  if (capacity < DOZE_CRYPTO_OVERHEAD + n || capacity - DOZE_CRYPTO_OVERHEAD - n < len)
    return DOZE_ENOBUFS;

  out[0] = ctx->header;
  for (size_t i = 0; i < n; i++) out[1 + i] = (uint8_t)(ctx->counter >> (8 * i));
  if (len > 0) memmove(out + 1 + n, plain, len); /* an empty plaintext may come as null */

  crypto__nonce(ctx->counter, nonce);
  crypto__ad(ctx->header, ad);
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out + 1 + n, NULL, out + 1 + n, len, ad, sizeof(ad),
                                                NULL, nonce, ctx->key) != 0)
    return DOZE_EILSEQ;
  return (int)(len + DOZE_CRYPTO_TAG_SIZE + n + 1);
}

int doze_crypto_decode(doze_crypto_t* ctx, const uint8_t* packet, size_t len, uint8_t* out,
                       size_t capacity) {
  uint8_t nonce[DOZE_CRYPTO_NONCE_SIZE];
  uint8_t ad[DOZE_CRYPTO_AD_SIZE];
  size_t n;
  size_t rest;

  if (len < DOZE_CRYPTO_MIN_PACKET) return DOZE_ENOBUFS;
  ctx->header = packet[0];
  if ((ctx->header & 0x0F) != DOZE_CRYPTO_HEADER_LOW) return DOZE_EPROTONOSUPPORT;
  n = ctx->header >> 4;
  ctx->counter_len = n;
  if (n == 0 || n > CRYPTO_COUNTER_MAX_LEN) return DOZE_EILSEQ;
  if (len < n + DOZE_CRYPTO_OVERHEAD) return DOZE_ENOBUFS;

  ctx->counter = 0;
  for (size_t i = 0; i < n; i++) ctx->counter |= (uint64_t)packet[1 + i] << (8 * i);
  /* No sealer ever sends counter 0; refusing it outright beats opening with a throwaway nonce. */
  if (ctx->counter == 0) return DOZE_EILSEQ;

  rest = len - 1 - n;
  if (capacity < rest) return DOZE_ENOBUFS;
  memmove(out, packet + 1 + n, rest);

  crypto__nonce(ctx->counter, nonce);
  crypto__ad(ctx->header, ad);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, NULL, NULL, out, rest, ad, sizeof(ad), nonce,
                                                ctx->key) != 0)
    return DOZE_EILSEQ;
  return (int)(rest - DOZE_CRYPTO_TAG_SIZE);
}
