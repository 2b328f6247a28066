/* The credentials whose hellos the server opens: the built-in one by default, or only those an
 * operator gave it (several side by side while clients move from an old one to a new one). A
 * hello carries its credential's header, number, tag and ticket in clear, so those pick the one
 * key to try; a hello that names none of them is tried with a decoy key that opens nothing, so
 * that it costs what any refused hello costs and is refused the same way. */
#ifndef SERVER_CREDENTIALS_H_
#define SERVER_CREDENTIALS_H_

#include <stdint.h>

#include "doze/credential.h"
#include "doze/hello.h"
#include "doze/session_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Credentials accepted at most: room for rotating several at once. */
#define SERVER_CREDENTIALS_MAX 32

typedef struct server_credentials_s {
  /* read-only after setup */
  doze_credential_t accepted[SERVER_CREDENTIALS_MAX];
  /* Each accepted credential's number, never reused within a server's run, so that what was
   * opened under one can be told after the set changed. */
  uint32_t ids[SERVER_CREDENTIALS_MAX];
  int count;
  int builtin_only; /* nothing but the built-in credential: anyone with the client may connect */
  uint32_t last_id;
  uint8_t decoy_key[32];
} server_credentials_t;

/* The built-in credential alone. */
void server_credentials_init(server_credentials_t* credentials);

/* Accepts the 192-byte credential `blob`; the first one added replaces the built-in one. Returns
 * its index, UV_EEXIST when a credential of the same header, number, tag and ticket is accepted
 * already (the hello could not tell them apart), or UV_ENOBUFS when the list is full. */
int server_credentials_add(server_credentials_t* credentials,
                           const uint8_t blob[DOZE_CREDENTIAL_SIZE]);

/* Opens `hello`'s session block into `keys` with the key of the credential the hello names, and
 * points `key` at that key for the hello's target block. Returns 0, or the code of
 * doze_hello_open_session; a hello that names no accepted credential is opened with the decoy key
 * all the same and refused with DOZE_EILSEQ, as one sealed with the wrong key is. */
int server_credentials_open_session(const server_credentials_t* credentials,
                                    const doze_hello_t* hello, doze_session_keys_t* keys,
                                    const uint8_t** key);

/* The number of the accepted credential whose key `key` points at (as open_session set it); 0 for
 * the decoy key. */
uint32_t server_credentials_id_of(const server_credentials_t* credentials, const uint8_t* key);

/* Whether the credential numbered `id` is accepted. */
int server_credentials_holds(const server_credentials_t* credentials, uint32_t id);

/* Puts the set `next` in force in `current`: a credential accepted in both keeps its number, the
 * others get new ones. `next` is wiped. */
void server_credentials_replace(server_credentials_t* current, server_credentials_t* next);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_CREDENTIALS_H_ */
