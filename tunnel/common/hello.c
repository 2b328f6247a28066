/*
 * Builds, serializes, parses and opens hellos. A hello copies the credential's header, number, tag
 * and ticket, and seals the session keys with the credential key. A CONNECT hello also seals its
 * target into a second block. Serialization writes the fields at fixed offsets, and the target
 * block follows DOZE_HELLO_SIZE. Parsing reads the length that the type byte calls for. The open
 * functions unseal the blocks with the key the receiver holds and hand the plaintext to the
 * session-key and target parsers.
 */
#include "doze/hello.h"

#include <string.h>

#include "doze/crypto.h"
#include "doze/errors.h"
#include "tunnel/common/byteorder.h"

#define HELLO_HEADER_OFFSET 1
#define HELLO_NUMBER_OFFSET 25
#define HELLO_TAG_OFFSET 33
#define HELLO_TICKET_OFFSET 57

/* Seals the first `plain_len` bytes of `plain` into `block` with a fresh context, so every
 * block carries counter 1. */
static int hello__seal(const uint8_t* key, const uint8_t* plain, size_t plain_len, uint8_t* block,
                       size_t block_size) {
  doze_crypto_t ctx;
  int r;

  doze_crypto_init(&ctx, key);
  r = doze_crypto_encode(&ctx, plain, plain_len, block, block_size);
  /* Encode returns the sealed length; callers only need success, so any positive result becomes 0. */
  return r < 0 ? r : 0;
}

static int hello__open(const uint8_t* key, const uint8_t* block, size_t block_size, uint8_t* plain,
                       size_t capacity) {
  doze_crypto_t ctx;

  doze_crypto_init(&ctx, key);
  /* Returns the plaintext length, or a negative code when the block is malformed or fails
     authentication. */
  return doze_crypto_decode(&ctx, block, block_size, plain, capacity);
}

int doze_hello_init(doze_hello_t* hello, const doze_credential_t* cred,
                    const doze_session_keys_t* keys, int type) {
  uint8_t area[DOZE_SESSION_KEYS_SIZE];
  int r;

  /* Zeroing first leaves the target block all zero in a hello without a target. */
  memset(hello, 0, sizeof(*hello));
  hello->type = (uint8_t)type;
  memcpy(hello->header, cred->header, sizeof(hello->header));
  hello->number = cred->number;
  memcpy(hello->tag, cred->tag, sizeof(hello->tag));
  memcpy(hello->ticket, cred->ticket, sizeof(hello->ticket));

  r = doze_session_keys_serialize(keys, area, sizeof(area));
  if (r < 0) return r;
  /* Only DOZE_SESSION_KEYS_SEALED_SIZE bytes of the serialized keys are sealed, whatever length
     serialization reported. */
  return hello__seal(cred->key, area, DOZE_SESSION_KEYS_SEALED_SIZE, hello->session,
                     sizeof(hello->session));
}

int doze_hello_init_target(doze_hello_t* hello, const doze_credential_t* cred,
                           const doze_session_keys_t* keys, const struct sockaddr* target) {
  uint8_t area[DOZE_TARGET_SIZE];
  int r;

  r = doze_hello_init(hello, cred, keys, DOZE_HELLO_CONNECT);
  if (r < 0) return r;
  r = doze_target_serialize(target, area, sizeof(area));
  if (r < 0) return r;
  return hello__seal(cred->key, area, DOZE_TARGET_SEALED_SIZE, hello->target,
                     sizeof(hello->target));
}

int doze_hello_serialize(const doze_hello_t* hello, uint8_t* out, size_t capacity) {
  if (capacity < DOZE_HELLO_SIZE) return DOZE_ENOBUFS;
  out[0] = hello->type;
  memcpy(out + HELLO_HEADER_OFFSET, hello->header, sizeof(hello->header));
  doze__store_le64(out + HELLO_NUMBER_OFFSET, hello->number);
  memcpy(out + HELLO_TAG_OFFSET, hello->tag, sizeof(hello->tag));
  memcpy(out + HELLO_TICKET_OFFSET, hello->ticket, sizeof(hello->ticket));
  memcpy(out + DOZE_HELLO_SESSION_OFFSET, hello->session, sizeof(hello->session));
  return DOZE_HELLO_SIZE;
}

/* Writes only the target block, after DOZE_HELLO_SIZE, so it belongs after doze_hello_serialize on
   the same buffer. The capacity check covers the whole hello with its target. */
int doze_hello_append_target(const doze_hello_t* hello, uint8_t* out, size_t capacity) {
  if (capacity < DOZE_HELLO_TARGET_SIZE) return DOZE_ENOBUFS;
  memcpy(out + DOZE_HELLO_SIZE, hello->target, sizeof(hello->target));
  return DOZE_HELLO_TARGET_SIZE;
}

/* Reports the bytes doze_hello_serialize would write, or DOZE_ENOBUFS, without touching the
   output. */
int doze_hello_size(const doze_hello_t* hello, uint8_t* out, size_t capacity) {
  (void)hello;
  (void)out;
  return capacity < DOZE_HELLO_SIZE ? DOZE_ENOBUFS : DOZE_HELLO_SIZE;
}

int doze_hello_parse(const uint8_t* wire, size_t len, doze_hello_t* hello) {
  size_t need;

  if (len < 1) return DOZE_ENOBUFS;
  /* Types outside CONNECT through PING are protocol errors. Only CONNECT needs the longer wire
     that carries the target block. */
  if (wire[0] < DOZE_HELLO_CONNECT || wire[0] > DOZE_HELLO_PING) return DOZE_EPROTO;
  need = wire[0] == DOZE_HELLO_CONNECT ? DOZE_HELLO_TARGET_SIZE : DOZE_HELLO_SIZE;
  if (len < need) return DOZE_ENOBUFS;

  memset(hello, 0, sizeof(*hello));
  hello->type = wire[0];
  memcpy(hello->header, wire + HELLO_HEADER_OFFSET, sizeof(hello->header));
  hello->number = doze__load_le64(wire + HELLO_NUMBER_OFFSET);
  memcpy(hello->tag, wire + HELLO_TAG_OFFSET, sizeof(hello->tag));
  memcpy(hello->ticket, wire + HELLO_TICKET_OFFSET, sizeof(hello->ticket));
  memcpy(hello->session, wire + DOZE_HELLO_SESSION_OFFSET, sizeof(hello->session));
  if (hello->type == DOZE_HELLO_CONNECT)
    memcpy(hello->target, wire + DOZE_HELLO_SIZE, sizeof(hello->target));
  /* Returns the bytes taken; any bytes past them are not looked at. */
  return (int)need;
}

int doze_hello_open_session(const doze_hello_t* hello, const uint8_t* key,
                            doze_session_keys_t* keys) {
  uint8_t plain[DOZE_HELLO_SESSION_BLOCK_SIZE];
  int r;

  r = hello__open(key, hello->session, sizeof(hello->session), plain, sizeof(plain));
  /* A failed open, from a wrong key or a changed block, stops here before any keys are parsed. */
  if (r < 0) return r;
  r = doze_session_keys_parse(plain, (size_t)r, keys);
  return r < 0 ? r : 0;
}

int doze_hello_open_target(const doze_hello_t* hello, const uint8_t* key,
                           struct sockaddr_storage* target) {
  uint8_t plain[DOZE_HELLO_TARGET_BLOCK_SIZE];
  int r;

  r = hello__open(key, hello->target, sizeof(hello->target), plain, sizeof(plain));
  if (r < 0) return r;
  r = doze_target_parse(plain, (size_t)r, target);
  return r < 0 ? r : 0;
}
