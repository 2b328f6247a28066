/* The library's own log lines and assertions, written straight to standard error. */
#ifndef DOZE_COMMON_LOG_H_
#define DOZE_COMMON_LOG_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "[level] (file:line) message\n" to standard error in one call, so lines of several
 * threads never interleave. The message is printf-formatted and carries no newline of its own.
 * With priorities on, the line starts with its syslog priority (doze__log_priority). */
void doze__log(const char* level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* One call site's rate limit: touched with atomics, so any thread may log through it. */
typedef struct doze_log_limit_s {
  unsigned long long window_ms;  /* start of the current one-second window, 0 for none yet */
  unsigned long long printed;    /* lines printed in the window */
  unsigned long long suppressed; /* lines dropped since the last one printed */
} doze_log_limit_t;

/* Starts every line with its syslog priority, "<3>" to "<7>", which the journal takes from a
 * standard error connected to it. Off by default; set at start, before any thread logs. */
void doze_log_use_priorities(int on);

/* The prefix of a line of `level` ("ERROR", "WARN", "INFO", "DEBUG"): its syslog priority, or ""
 * while priorities are off. */
const char* doze__log_priority(const char* level);

/* Lines of one site printed per second at most. */
#define DOZE_LOG_LIMIT_BURST 10

/* At most DOZE_LOG_LIMIT_BURST lines per second per `limit`: further lines are counted, and the
 * next line printed says how many were dropped. */
void doze__log_limited(doze_log_limit_t* limit, const char* level, const char* file, int line,
                       const char* format, ...) __attribute__((format(printf, 5, 6)));

/* Takes one line of `limit`'s budget of `burst` lines a second: returns 1 when the line is to be
 * printed, with `dropped` set to the lines dropped since the last one printed, or 0 when it is
 * dropped (and counted). */
int doze__log_limit_take(doze_log_limit_t* limit, unsigned long long burst,
                         unsigned long long* dropped);

/* Writes `head` and `message` as one line, telling the lines a limiter `dropped` before it. */
void doze__log_write_limited(const char* head, const char* message, unsigned long long dropped);

/* Prints "Assertion failed in file: function on line N: expression" and aborts. */
void doze__assert_fail(const char* file, const char* function, int line, const char* expression)
    __attribute__((noreturn));

#define DOZE_LOG_ERROR(...) doze__log("ERROR", __FILE__, __LINE__, __VA_ARGS__)
#define DOZE_LOG_WARN(...) doze__log("WARN", __FILE__, __LINE__, __VA_ARGS__)
/* For what a peer or a burst of traffic can repeat at will: one line per second per call site. */
#define DOZE__LOG_LIMITED(level, ...)                                             \
  do {                                                                            \
    static doze_log_limit_t doze__site_limit;                                     \
    doze__log_limited(&doze__site_limit, level, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define DOZE_LOG_WARN_LIMITED(...) DOZE__LOG_LIMITED("WARN", __VA_ARGS__)
#define DOZE_LOG_ERROR_LIMITED(...) DOZE__LOG_LIMITED("ERROR", __VA_ARGS__)

/* Assertions guard programming errors only and are never compiled out. */
#define DOZE_ASSERT(expr) \
  ((expr) ? (void)0 : doze__assert_fail(__FILE__, __func__, __LINE__, #expr))
#define DOZE_ASSERT_EQ(a, b) \
  (((a) == (b)) ? (void)0 : doze__assert_fail(__FILE__, __func__, __LINE__, "(" #a ") == (" #b ")"))
#define DOZE_ASSERT_NE(a, b) \
  (((a) != (b)) ? (void)0 : doze__assert_fail(__FILE__, __func__, __LINE__, "(" #a ") != (" #b ")"))

#ifdef __cplusplus
}
#endif

#endif /* DOZE_COMMON_LOG_H_ */
