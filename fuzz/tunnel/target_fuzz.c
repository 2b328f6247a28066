/* The target block's parser on arbitrary bytes: whatever it accepts serializes back to the same
 * address and parses again to it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "doze/crypto.h"
#include "doze/target.h"

int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  /* Serializing draws random padding. */
  if (doze_crypto_startup() != 0) abort();
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct sockaddr_storage first;
  struct sockaddr_storage second;
  uint8_t area[DOZE_TARGET_SIZE];

  if (doze_target_parse(data, size, &first) < 0) return 0;
  if (doze_target_serialize((const struct sockaddr*)&first, area, sizeof(area)) != DOZE_TARGET_SIZE)
    abort();
  if (doze_target_parse(area, DOZE_TARGET_SEALED_SIZE, &second) != DOZE_TARGET_SEALED_SIZE) abort();
  if (memcmp(&first, &second, sizeof(first)) != 0) abort();
  return 0;
}
