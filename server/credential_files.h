/* The credentials an operator keeps in files (one 192-byte credential each), read at start and
 * again on every reload. */
#ifndef SERVER_CREDENTIAL_FILES_H_
#define SERVER_CREDENTIAL_FILES_H_

#include <stddef.h>

#include "credentials.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills `out` with the credentials of the `count` files of `paths` (the built-in one alone when
 * there are none). Returns 0, or a negative code with `why` naming the file and what is wrong
 * with it; `out` is wiped then. */
int server_credential_files_read(const char* const* paths, int count, server_credentials_t* out,
                                 char* why, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_CREDENTIAL_FILES_H_ */
