/*
 * Keeps the accepted credentials, each with a run-wide number, and picks the key a hello is opened
 * with. init puts the built-in credential in slot 0, and each add appends one, the first add
 * dropping the built-in. open_session matches a hello's clear fields against the slots and falls
 * back to the decoy key. replace installs a reloaded set, carrying over numbers and the decoy.
 */
#include "server/credentials.h"

#include <sodium.h>
#include <string.h>
#include <uv.h>

#include "doze/errors.h"

/* Whether `credential` is the one whose plain fields `hello` carries. */
static int credentials__names(const doze_credential_t* credential, const doze_hello_t* hello) {
  /* Only the fields sent in clear are compared; the key itself is not. */
  return credential->number == hello->number &&
         memcmp(credential->header, hello->header, sizeof(hello->header)) == 0 &&
         memcmp(credential->tag, hello->tag, sizeof(hello->tag)) == 0 &&
         memcmp(credential->ticket, hello->ticket, sizeof(hello->ticket)) == 0;
}

void server_credentials_init(server_credentials_t* credentials) {
  memset(credentials, 0, sizeof(*credentials));
  doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len,
                        &credentials->accepted[0]);
  credentials->count = 1;
  /* After the memset last_id is 0, so the built-in credential is numbered 1. */
  credentials->ids[0] = ++credentials->last_id;
  credentials->builtin_only = 1;
  /* Secret like any key: a decoy known to a prober would open the hellos it seals. */
  randombytes_buf(credentials->decoy_key, sizeof(credentials->decoy_key));
}

int server_credentials_add(server_credentials_t* credentials,
                           const uint8_t blob[DOZE_CREDENTIAL_SIZE]) {
  doze_credential_t* slot = &credentials->accepted[credentials->count];
  doze_hello_t named;
  int i;

  /* Resetting count drops the built-in credential, so the first credential added lands in slot 0. */
  if (credentials->builtin_only) {
    credentials->count = 0;
    credentials->builtin_only = 0;
    slot = &credentials->accepted[0];
  }
  if (credentials->count == SERVER_CREDENTIALS_MAX) return UV_ENOBUFS;
  doze_credential_parse(blob, DOZE_CREDENTIAL_SIZE, slot);
  /* What a hello of this credential carries in clear. */
  memset(&named, 0, sizeof(named));
  named.number = slot->number;
  memcpy(named.header, slot->header, sizeof(named.header));
  memcpy(named.tag, slot->tag, sizeof(named.tag));
  memcpy(named.ticket, slot->ticket, sizeof(named.ticket));
  /* Only the slots already counted are searched, so the new slot is never compared with itself; on
     a match it is wiped and count stays unchanged. */
  for (i = 0; i < credentials->count; i++) {
    if (credentials__names(&credentials->accepted[i], &named)) {
      sodium_memzero(slot, sizeof(*slot));
      return UV_EEXIST;
    }
  }
  credentials->ids[credentials->count] = ++credentials->last_id;
  return credentials->count++;
}

int server_credentials_open_session(const server_credentials_t* credentials,
                                    const doze_hello_t* hello, doze_session_keys_t* keys,
                                    const uint8_t** key) {
  int r;
  int i;

  for (i = 0; i < credentials->count; i++) {
    if (credentials__names(&credentials->accepted[i], hello)) {
      *key = credentials->accepted[i].key;
      return doze_hello_open_session(hello, *key, keys);
    }
  }
  *key = credentials->decoy_key;
  r = doze_hello_open_session(hello, *key, keys);
  /* A decoy key that opened the block still leads to refusal, and a failure to open returns the
     same code a wrong key gives. */
  return r < 0 ? r : DOZE_EILSEQ;
}

uint32_t server_credentials_id_of(const server_credentials_t* credentials, const uint8_t* key) {
  int i;

  for (i = 0; i < credentials->count; i++) {
    /* Compares pointers, not key bytes: only a pointer into this set's accepted array, as
       open_session sets it, finds a number. */
    if (credentials->accepted[i].key == key) return credentials->ids[i];
  }
  return 0;
}

int server_credentials_holds(const server_credentials_t* credentials, uint32_t id) {
  int i;

  for (i = 0; i < credentials->count; i++) {
    if (credentials->ids[i] == id) return 1;
  }
  return 0;
}

/* The number `credential` has in `set`, or 0 when it is not accepted there. */
static uint32_t credentials__id_in(const server_credentials_t* set,
                                   const doze_credential_t* credential) {
  int i;

  for (i = 0; i < set->count; i++) {
    /* The whole credential, key included, is compared in constant time, so a credential with the
       same clear fields but another key gets a new number. */
    if (sodium_memcmp(&set->accepted[i], credential, sizeof(*credential)) == 0) return set->ids[i];
  }
  return 0;
}

void server_credentials_replace(server_credentials_t* current, server_credentials_t* next) {
  uint32_t last_id = current->last_id;
  int i;

  for (i = 0; i < next->count; i++) {
    next->ids[i] = credentials__id_in(current, &next->accepted[i]);
    /* Example: current holds ids 2 and 3 with last_id 3, and next holds the credential numbered 3
       plus a new one; their ids become 3 and 4, and last_id becomes 4. */
    if (next->ids[i] == 0) next->ids[i] = ++last_id;
  }
  next->last_id = last_id;
  /* The decoy stays: nothing a prober saw before tells it apart now. */
  memcpy(next->decoy_key, current->decoy_key, sizeof(next->decoy_key));
  *current = *next;
  sodium_memzero(next, sizeof(*next));
}
