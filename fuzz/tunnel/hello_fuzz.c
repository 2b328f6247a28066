/* The location server's reading of a hello, as both its TCP and its UDP side do it: parse, then
 * open the session block and, for type 2, the target block with the credential key. The first
 * input byte picks the form: odd, the rest is the wire as received; even, the rest is a type, the
 * session plaintext and the target plaintext, sealed here as a client would, so that the parsers
 * behind the seals see arbitrary bytes too. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/hello.h"
#include "doze/session_keys.h"
#include "doze/target.h"

static doze_credential_t credential;

int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  if (doze_crypto_startup() != 0) abort();
  if (doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential) !=
      DOZE_CREDENTIAL_SIZE)
    abort();
  return 0;
}

/* Seals `plain` (zero-padded to `len`) into `block` as a hello block is sealed. */
static void fuzz__seal(const uint8_t* plain, size_t avail, size_t len, uint8_t* block,
                       size_t block_size) {
  uint8_t area[DOZE_SESSION_KEYS_SEALED_SIZE] = {0};
  doze_crypto_t ctx;

  memcpy(area, plain, avail < len ? avail : len);
  doze_crypto_init(&ctx, credential.key);
  if (doze_crypto_encode(&ctx, area, len, block, block_size) != (int)block_size) abort();
}

/* Builds a hello wire from a type and the plaintexts; returns its length. */
static size_t fuzz__build(const uint8_t* data, size_t size, uint8_t* wire) {
  doze_hello_t hello;
  int len;

  memset(&hello, 0, sizeof(hello));
  hello.type = size > 0 ? data[0] : DOZE_HELLO_CONNECT;
  data += size > 0;
  size -= size > 0;
  memcpy(hello.header, credential.header, sizeof(hello.header));
  hello.number = credential.number;
  memcpy(hello.tag, credential.tag, sizeof(hello.tag));
  memcpy(hello.ticket, credential.ticket, sizeof(hello.ticket));
  fuzz__seal(data, size, DOZE_SESSION_KEYS_SEALED_SIZE, hello.session, sizeof(hello.session));
  data += size < DOZE_SESSION_KEYS_SEALED_SIZE ? size : DOZE_SESSION_KEYS_SEALED_SIZE;
  size -= size < DOZE_SESSION_KEYS_SEALED_SIZE ? size : DOZE_SESSION_KEYS_SEALED_SIZE;
  fuzz__seal(data, size, DOZE_TARGET_SEALED_SIZE, hello.target, sizeof(hello.target));
  if (doze_hello_serialize(&hello, wire, DOZE_HELLO_WIRE_CAPACITY) != DOZE_HELLO_SIZE) abort();
  len = doze_hello_append_target(&hello, wire, DOZE_HELLO_WIRE_CAPACITY);
  return hello.type == DOZE_HELLO_CONNECT ? (size_t)len : DOZE_HELLO_SIZE;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t built[DOZE_HELLO_WIRE_CAPACITY];
  struct sockaddr_storage target;
  doze_session_keys_t keys;
  doze_hello_t hello;
  const uint8_t* wire;
  size_t len;
  int r;

  if (size == 0) return 0;
  if (data[0] & 1) {
    wire = data + 1;
    len = size - 1;
  } else {
    len = fuzz__build(data + 1, size - 1, built);
    wire = built;
  }

  r = doze_hello_parse(wire, len, &hello);
  if (r < 0) return 0;
  if (r != DOZE_HELLO_SIZE && r != DOZE_HELLO_TARGET_SIZE) abort();
  if ((size_t)r > len) abort();
  if (doze_hello_open_session(&hello, credential.key, &keys) == 0 && keys.flag != 0 &&
      keys.flag != 1)
    abort();
  if (hello.type == DOZE_HELLO_CONNECT &&
      doze_hello_open_target(&hello, credential.key, &target) == 0 && target.ss_family != AF_INET &&
      target.ss_family != AF_INET6)
    abort();
  return 0;
}
