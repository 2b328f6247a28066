#include "doze/errors.h"

#include <string.h>
#include <uv.h>

#define UNKNOWN_TEXT_MAX 48

/* libuv's text of `code`. uv_strerror makes a heap copy for a code libuv does not know, which
 * would leak on every call: such a code is named in a buffer of the calling thread instead. */
static const char* errors__libuv_text(int code) {
  static const char unknown_prefix[] = "Unknown system error";
  static _Thread_local char unknown[UNKNOWN_TEXT_MAX];

  uv_strerror_r(code, unknown, sizeof(unknown));
  if (strncmp(unknown, unknown_prefix, sizeof(unknown_prefix) - 1) == 0) return unknown;
  return uv_strerror(code);
}

const char* doze_strerror(int code) {
  switch (code) {
    case DOZE_EOF:
      return "end of file";
    case DOZE_UNKNOWN:
      return "unknown error";
    case DOZE_E2BIG:
      return "argument list too long";
    case DOZE_EACCES:
      return "permission denied";
    case DOZE_EAFNOSUPPORT:
      return "address family not supported";
    case DOZE_EILSEQ:
      return "illegal byte sequence";
    case DOZE_EINVAL:
      return "invalid argument";
    case DOZE_ENOBUFS:
      return "no buffer space";
    case DOZE_EPROTO:
      return "protocol error";
    case DOZE_EPROTONOSUPPORT:
      return "protocol not supported";
    default:
      return errors__libuv_text(code);
  }
}
