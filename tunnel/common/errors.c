#include "doze/errors.h"

#include <uv.h>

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
      return uv_strerror(code);
  }
}
