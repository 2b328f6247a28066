/*
 * Creates and reads credential files of exactly DOZE_CREDENTIAL_SIZE bytes. Creation fills a blob
 * with the built-in prefix and random bytes, writes it to a new file with mode 0600 and syncs it;
 * if any step fails, it removes the file again. Reading accepts only a file of the exact size and
 * gives short and long files their own codes, which doze_credential_file_strerror names. Both
 * functions wipe their stack copy of the credential with sodium_memzero.
 */
#include "doze/credential_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>
#include <uv.h>

#include "doze/errors.h"

/* Loops because write may take fewer bytes than asked. An interrupted call is retried; any other
   failure comes back as a libuv code. */
static int credential__write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return uv_translate_sys_error(errno);
    }
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Reads up to `cap` bytes, stopping early only at the end of the file. */
static ssize_t credential__read_up_to(int fd, uint8_t* data, size_t cap) {
  size_t got = 0;

  while (got < cap) {
    ssize_t n = read(fd, data + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return uv_translate_sys_error(errno);
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

/* Bytes 0 to 23 come from doze_credential_builtin, bytes 24 to 183 are random, and the rest are
   zero. */
void doze_credential_generate(uint8_t blob[DOZE_CREDENTIAL_SIZE]) {
  memcpy(blob, doze_credential_builtin, 24);
  randombytes_buf(blob + 24, 184 - 24);
  memset(blob + 184, 0, DOZE_CREDENTIAL_SIZE - 184);
}

int doze_credential_file_create(const char* path) {
  uint8_t blob[DOZE_CREDENTIAL_SIZE];
  int fd;
  int r;

  if (sodium_init() < 0) return UV_EIO;
  /* O_EXCL: an operator's existing credential is never replaced by a typo on the command line. */
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return uv_translate_sys_error(errno);
  doze_credential_generate(blob);
  r = credential__write_all(fd, blob, sizeof(blob));
  sodium_memzero(blob, sizeof(blob));
  if (r == 0 && fsync(fd) != 0) r = uv_translate_sys_error(errno);
  if (close(fd) != 0 && r == 0) r = uv_translate_sys_error(errno);
  if (r != 0) unlink(path);
  return r;
}

int doze_credential_file_read(const char* path, uint8_t blob[DOZE_CREDENTIAL_SIZE]) {
  /* One byte more than a credential tells a long file from an exact one. */
  uint8_t data[DOZE_CREDENTIAL_SIZE + 1];
  ssize_t got;
  int fd;

  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return uv_translate_sys_error(errno);
  got = credential__read_up_to(fd, data, sizeof(data));
  close(fd);
  /* The caller's blob is written only for a file of the exact size, so on any error it is left as
     it was. */
  if (got >= 0 && got == DOZE_CREDENTIAL_SIZE) memcpy(blob, data, DOZE_CREDENTIAL_SIZE);
  sodium_memzero(data, sizeof(data));
  if (got < 0) return (int)got;
  if (got < DOZE_CREDENTIAL_SIZE) return DOZE_ENOBUFS;
  if (got > DOZE_CREDENTIAL_SIZE) return DOZE_E2BIG;
  return 0;
}

const char* doze_credential_file_strerror(int code) {
  switch (code) {
    case DOZE_ENOBUFS:
      return "holds fewer than 192 bytes";
    case DOZE_E2BIG:
      return "holds more than 192 bytes";
    default:
      return uv_strerror(code);
  }
}
