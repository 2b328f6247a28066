/* The credential parser on arbitrary blobs: it takes 192 bytes or refuses, and reads nothing past
 * what it was given (the sanitizers watch). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "doze/credential.h"
#include "doze/errors.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  doze_credential_t credential;
  int r = doze_credential_parse(data, size, &credential);

  if (size < DOZE_CREDENTIAL_SIZE) {
    if (r != DOZE_ENOBUFS) abort();
    return 0;
  }
  if (r != DOZE_CREDENTIAL_SIZE) abort();
  if (memcmp(credential.key, data + 152, sizeof(credential.key)) != 0) abort();
  return 0;
}
