/*
 * Opens the sealed session block with `key` and returns 1 when every decoded byte after the first
 * is zero; a block that does not decode gives 0.
 */
#include "server/hello_padding.h"

#include "doze/crypto.h"

int server_hello_padding_is_zero(const uint8_t block[DOZE_HELLO_SESSION_BLOCK_SIZE],
                                 const uint8_t* key) {
  uint8_t plain[DOZE_HELLO_SESSION_BLOCK_SIZE];
  doze_crypto_t ctx;
  int len;
  int i;

  doze_crypto_init(&ctx, key);
  len = doze_crypto_decode(&ctx, block, DOZE_HELLO_SESSION_BLOCK_SIZE, plain, sizeof(plain));
  if (len < 0) return 0;
  for (i = 1; i < len; i++) {
    if (plain[i] != 0) return 0;
  }
  return 1;
}
