/* The library's own error codes, and the one function that turns any code the library returns,
 * its own or libuv's, into text. Its codes take numbers libuv leaves unused on Linux (the first
 * two equal libuv's UV_EOF and UV_UNKNOWN, with the same meaning), so one int carries either. */
#ifndef DOZE_ERRORS_H_
#define DOZE_ERRORS_H_

#ifdef __cplusplus
extern "C" {
#endif

#define DOZE_EOF (-4095)
#define DOZE_UNKNOWN (-4094)
#define DOZE_E2BIG (-4093)
#define DOZE_EACCES (-4092)
#define DOZE_EAFNOSUPPORT (-4091)
#define DOZE_EILSEQ (-4090)
#define DOZE_EINVAL (-4089)
#define DOZE_ENOBUFS (-4088)
#define DOZE_EPROTO (-4087)
#define DOZE_EPROTONOSUPPORT (-4086)

/* The fixed text of a library code; any other code is libuv's, and gets uv_strerror's text. A
 * code libuv does not know either gives "Unknown system error <code>" in a buffer of the calling
 * thread, valid until that thread's next call for an unknown code; never freed. */
const char* doze_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_ERRORS_H_ */
