/* The credentials an operator keeps in files (one 192-byte credential each), named one by one or
 * as a folder whose "*.cred" files are all taken, read at start and again on every reload. */
#ifndef SERVER_CREDENTIAL_FILES_H_
#define SERVER_CREDENTIAL_FILES_H_

#include <stddef.h>

#include "server/credentials.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a folder's credential files end with. */
#define SERVER_CREDENTIAL_FILE_SUFFIX ".cred"

/* Fills `out` with the credentials of the `count` files of `paths` and, when `folder` is not
 * null, of every regular file of `folder` whose name ends with ".cred" (not hidden), in the order
 * of their names; the built-in one alone when there are neither. `*from_folder` (may be null) is
 * set to the number taken from the folder. Returns 0, or a negative code with `why` naming the
 * file or folder and what is wrong with it (a folder without such a file is wrong: the server
 * would open to everyone); `out` is wiped then. */
int server_credential_files_read(const char* const* paths, int count, const char* folder,
                                 server_credentials_t* out, int* from_folder, char* why,
                                 size_t size);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_CREDENTIAL_FILES_H_ */
