/* The library's own error codes. They reuse libuv's Windows numbering but mean something else,
 * so they are turned into text with vevi_strerror, never with uv_strerror. */
#ifndef DOZE_COMMON_ERRORS_H_
#define DOZE_COMMON_ERRORS_H_

#ifdef __cplusplus
extern "C" {
#endif

#define VEVI_EOF (-4095)
#define VEVI_UNKNOWN (-4094)
#define VEVI_E2BIG (-4093)
#define VEVI_EACCES (-4092)
#define VEVI_EAFNOSUPPORT (-4091)
#define VEVI_EILSEQ (-4090)
#define VEVI_EINVAL (-4089)
#define VEVI_ENOBUFS (-4088)
#define VEVI_EPROTO (-4087)
#define VEVI_EPROTONOSUPPORT (-4086)

/* The fixed text of a vevi code. Any other code gives "Unknown vevi error <code>" in a buffer of
 * the calling thread, valid until that thread's next call for an unknown code; never freed. */
const char* vevi_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_COMMON_ERRORS_H_ */
