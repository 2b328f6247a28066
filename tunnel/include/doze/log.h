/* Log lines and assertions on standard error, with one rate limiter for lines that a peer, an
 * application or the network can repeat at will. Plain C with no dependency, so that the tunnel
 * library, the location server and the C++ side (the stand-in driver) share it without linking
 * anything else: the doze::log target. */
#ifndef DOZE_LOG_H_
#define DOZE_LOG_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "[level] (file:line) message\n" to standard error in one call, so lines of several
 * threads never interleave. The message is printf-formatted and carries no newline of its own.
 * With priorities on, the line starts with its syslog priority (doze_log_priority). */
void doze_log(const char* level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* Starts every line with its syslog priority, "<3>" to "<7>", which the journal takes from a
 * standard error connected to it. Off by default; set at start, before any thread logs. */
void doze_log_use_priorities(int on);

/* The prefix of a line of `level` ("ERROR", "WARN", "INFO", "DEBUG"): its syslog priority, or ""
 * while priorities are off. */
const char* doze_log_priority(const char* level);

/* One call site's budget of lines a second: zeroed storage of the caller's (usually a static of
 * the call site), touched with atomics only, so that any thread may log through it. */
typedef struct doze_log_limit_s {
  unsigned long long window_ms;  /* start of the current one-second window, 0 for none yet */
  unsigned long long printed;    /* lines taken in the window */
  unsigned long long suppressed; /* lines dropped since the last one printed */
} doze_log_limit_t;

/* Lines of one warning site printed per second at most. */
#define DOZE_LOG_LIMIT_BURST 10

/* Takes one line of `limit`'s budget of `burst` lines a second: returns 1 when the line is to be
 * printed, with `dropped` set to the lines dropped since the last one printed, or 0 when it is
 * dropped (and counted). Take before formatting, so that a flood costs no formatting. */
int doze_log_limit_take(doze_log_limit_t* limit, unsigned long long burst,
                        unsigned long long* dropped);

/* Writes `head` and `message` as one line, ending in " (N more like it suppressed)" when a limiter
 * `dropped` N lines before it. */
void doze_log_write(const char* head, const char* message, unsigned long long dropped);

/* doze_log under `limit`'s budget of DOZE_LOG_LIMIT_BURST lines a second. */
void doze_log_limited(doze_log_limit_t* limit, const char* level, const char* file, int line,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

/* Prints "Assertion failed in file: function on line N: expression" and aborts. */
void doze_assert_fail(const char* file, const char* function, int line, const char* expression)
    __attribute__((noreturn));

#define DOZE_LOG_ERROR(...) doze_log("ERROR", __FILE__, __LINE__, __VA_ARGS__)
#define DOZE_LOG_WARN(...) doze_log("WARN", __FILE__, __LINE__, __VA_ARGS__)
/* For what a peer or a burst of traffic can repeat at will: a budget per call site. */
#define DOZE_LOG_LIMITED(level, ...)                                                \
  do {                                                                              \
    static doze_log_limit_t doze_log_site_limit;                                    \
    doze_log_limited(&doze_log_site_limit, level, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define DOZE_LOG_WARN_LIMITED(...) DOZE_LOG_LIMITED("WARN", __VA_ARGS__)
#define DOZE_LOG_ERROR_LIMITED(...) DOZE_LOG_LIMITED("ERROR", __VA_ARGS__)

/* Assertions guard programming errors only and are never compiled out. */
#define DOZE_ASSERT(expr) ((expr) ? (void)0 : doze_assert_fail(__FILE__, __func__, __LINE__, #expr))
#define DOZE_ASSERT_EQ(a, b) \
  (((a) == (b)) ? (void)0 : doze_assert_fail(__FILE__, __func__, __LINE__, "(" #a ") == (" #b ")"))
#define DOZE_ASSERT_NE(a, b) \
  (((a) != (b)) ? (void)0 : doze_assert_fail(__FILE__, __func__, __LINE__, "(" #a ") != (" #b ")"))

#ifdef __cplusplus
}
#endif

#endif /* DOZE_LOG_H_ */
