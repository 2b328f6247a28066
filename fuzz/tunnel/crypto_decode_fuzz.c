/* Opens arbitrary bytes as a crypto packet with a capacity of exactly the input's length, and
 * checks that sealing the same bytes as plaintext opens back to them. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "doze/crypto.h"

#define FUZZ_MAX_INPUT 65536

static const uint8_t fuzz_key[DOZE_CRYPTO_KEY_SIZE] = {
    0x4b, 0x1d, 0x7e, 0x22, 0x90, 0x03, 0xc5, 0x6a, 0x11, 0xf8, 0x5e, 0x37, 0x84, 0x2c, 0xd0, 0x69,
    0xa7, 0x3b, 0x58, 0xe4, 0x0f, 0x92, 0x6d, 0xbc, 0x15, 0x48, 0xf1, 0x2a, 0x77, 0xce, 0x09, 0x53};

static uint8_t opened[FUZZ_MAX_INPUT + DOZE_CRYPTO_TAG_SIZE];
static uint8_t packet[FUZZ_MAX_INPUT + DOZE_CRYPTO_OVERHEAD + 8];

int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  if (doze_crypto_startup() != 0) abort();
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  doze_crypto_t ctx;
  int r;

  if (size > FUZZ_MAX_INPUT) return -1;

  doze_crypto_init(&ctx, fuzz_key);
  r = doze_crypto_decode(&ctx, data, size, opened, size);
  if (r >= 0 && (size_t)r + DOZE_CRYPTO_MIN_PACKET > size) abort();

  doze_crypto_init(&ctx, fuzz_key);
  r = doze_crypto_encode(&ctx, data, size, packet, sizeof(packet));
  if (r < 0) abort();
  doze_crypto_init(&ctx, fuzz_key);
  if (doze_crypto_decode(&ctx, packet, (size_t)r, opened, sizeof(opened)) != (int)size) abort();
  if (size > 0 && memcmp(opened, data, size) != 0) abort();
  return 0;
}
