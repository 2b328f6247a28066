#include "credential_files.h"

#include <sodium.h>
#include <stdio.h>
#include <uv.h>

#include "common/credential_file.h"

int server_credential_files_read(const char* const* paths, int count, server_credentials_t* out,
                                 char* why, size_t size) {
  uint8_t blob[DOZE_CREDENTIAL_SIZE];
  int i;
  int r;

  server_credentials_init(out);
  for (i = 0; i < count; i++) {
    r = doze_credential_file_read(paths[i], blob);
    if (r == 0) r = server_credentials_add(out, blob);
    sodium_memzero(blob, sizeof(blob));
    if (r == UV_EEXIST) {
      snprintf(why, size, "the credential file %s holds a credential given already", paths[i]);
    } else if (r < 0) {
      snprintf(why, size, "cannot use the credential file %s: %s", paths[i],
               doze_credential_file_strerror(r));
    }
    if (r < 0) {
      sodium_memzero(out, sizeof(*out));
      return r;
    }
  }
  return 0;
}
