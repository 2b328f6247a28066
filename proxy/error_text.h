#ifndef PROXY_ERROR_TEXT_H_
#define PROXY_ERROR_TEXT_H_

namespace proxy {

// The text of a tunnel library result: a libuv code's, or for the library's own codes (which
// reuse libuv's Windows numbers) the text that number has there. uv_strerror alone would name
// those "Unknown system error" on this platform.
const char* LibraryErrorText(int code);

}  // namespace proxy

#endif  // PROXY_ERROR_TEXT_H_
