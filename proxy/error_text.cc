/*
 * Maps a tunnel library result to its text, using the library's table for its own code range.
 */
#include "proxy/error_text.h"

#include <uv.h>

#include "common/errors.h"

namespace proxy {

const char* LibraryErrorText(int code) {
  if (code >= VEVI_EOF && code <= VEVI_EPROTONOSUPPORT) return vevi_strerror(code);
  return uv_strerror(code);
}

}  // namespace proxy
