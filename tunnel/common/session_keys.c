#include "doze/session_keys.h"

#include <sodium.h>
#include <string.h>

#include "doze/errors.h"

#define SESSION_KEYS_UP_OFFSET 1
#define SESSION_KEYS_DOWN_OFFSET (SESSION_KEYS_UP_OFFSET + DOZE_CRYPTO_KEY_SIZE)

int doze_session_keys_init(doze_session_keys_t* keys, int flag) {
  memset(keys, 0, sizeof(*keys));
  if (flag) {
    randombytes_buf(keys->key_up, sizeof(keys->key_up));
    randombytes_buf(keys->key_down, sizeof(keys->key_down));
  }
  keys->flag = flag;
  return 0;
}

int doze_session_keys_serialize(const doze_session_keys_t* keys, uint8_t* out, size_t capacity) {
  size_t used = keys->flag == 1 ? SESSION_KEYS_DOWN_OFFSET + DOZE_CRYPTO_KEY_SIZE : 1;

  if (capacity < DOZE_SESSION_KEYS_SIZE) return DOZE_ENOBUFS;
  out[0] = (uint8_t)keys->flag;
  if (keys->flag == 1) {
    memcpy(out + SESSION_KEYS_UP_OFFSET, keys->key_up, DOZE_CRYPTO_KEY_SIZE);
    memcpy(out + SESSION_KEYS_DOWN_OFFSET, keys->key_down, DOZE_CRYPTO_KEY_SIZE);
  }
  /* Every hello block is sealed under the credential key with counter 1, so fixed padding would
   * hand whoever captures one hello the keystream over the padding of all others. The padding
   * that is sealed is random; the rest is zero, so nothing of the caller's stack is left in it. */
  randombytes_buf(out + used, DOZE_SESSION_KEYS_SEALED_SIZE - used);
  memset(out + DOZE_SESSION_KEYS_SEALED_SIZE, 0,
         DOZE_SESSION_KEYS_SIZE - DOZE_SESSION_KEYS_SEALED_SIZE);
  return DOZE_SESSION_KEYS_SIZE;
}

int doze_session_keys_parse(const uint8_t* in, size_t len, doze_session_keys_t* keys) {
  if (len < DOZE_SESSION_KEYS_SEALED_SIZE) return DOZE_ENOBUFS;
  if (in[0] > 1) return DOZE_EPROTO;
  memset(keys, 0, sizeof(*keys));
  keys->flag = in[0];
  if (keys->flag == 1) {
    memcpy(keys->key_up, in + SESSION_KEYS_UP_OFFSET, DOZE_CRYPTO_KEY_SIZE);
    memcpy(keys->key_down, in + SESSION_KEYS_DOWN_OFFSET, DOZE_CRYPTO_KEY_SIZE);
  }
  return DOZE_SESSION_KEYS_SEALED_SIZE;
}
