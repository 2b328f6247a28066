#include "common/errors.h"

#include <stdio.h>

#define VEVI_UNKNOWN_TEXT_MAX 32

const char* vevi_strerror(int code) {
  /* A heap copy per unknown code would leak on every call; one buffer per thread does not. */
  static _Thread_local char unknown[VEVI_UNKNOWN_TEXT_MAX];

  switch (code) {
    case VEVI_EOF:
      return "end of file";
    case VEVI_UNKNOWN:
      return "unknown error";
    case VEVI_E2BIG:
      return "argument list too long";
    case VEVI_EACCES:
      return "permission denied";
    case VEVI_EAFNOSUPPORT:
      return "address family not supported";
    case VEVI_EILSEQ:
      return "illegal byte sequence";
    case VEVI_EINVAL:
      return "invalid argument";
    case VEVI_ENOBUFS:
      return "no buffer space";
    case VEVI_EPROTO:
      return "protocol error";
    case VEVI_EPROTONOSUPPORT:
      return "protocol not supported";
    default:
      snprintf(unknown, sizeof(unknown), "Unknown vevi error %d", code);
      return unknown;
  }
}
