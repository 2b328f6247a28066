/* A credential kept in a file of its own: how an operator makes one and how a server or a client
 * reads it. The file holds the 192 bytes of the blob and nothing else. */
#ifndef DOZE_CREDENTIAL_FILE_H_
#define DOZE_CREDENTIAL_FILE_H_

#include <stdint.h>

#include "doze/credential.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills `blob` with a fresh credential: the built-in header (the format's own marker), and a
 * number, tag, ticket and key from the system's random generator; the reserved bytes are zero. */
void doze_credential_generate(uint8_t blob[DOZE_CREDENTIAL_SIZE]);

/* Writes a fresh credential to a new file at `path`, readable by its owner only (mode 0600). An
 * existing file is never touched. Returns 0, UV_EEXIST when `path` exists, or the libuv code of
 * the failed open or write (a partly written file is removed). */
int doze_credential_file_create(const char* path);

/* Reads the credential file at `path` into `blob`. Returns 0; the libuv code of the failed open
 * or read (UV_ENOENT, UV_EACCES, UV_EISDIR, ...); DOZE_ENOBUFS when the file is shorter than a
 * credential and DOZE_E2BIG when it is longer, so that a truncated or wrong file is never taken
 * for a credential. */
int doze_credential_file_read(const char* path, uint8_t blob[DOZE_CREDENTIAL_SIZE]);

/* A sentence for a code of doze_credential_file_read or _create: "holds fewer than 192 bytes",
 * "holds more than 192 bytes", or libuv's text of the code. Static storage. */
const char* doze_credential_file_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_CREDENTIAL_FILE_H_ */
