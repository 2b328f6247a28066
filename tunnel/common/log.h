/* The library's own log lines and assertions, written straight to standard error. */
#ifndef DOZE_COMMON_LOG_H_
#define DOZE_COMMON_LOG_H_

/* Writes "[level] (file:line) message\n" to standard error in one call, so lines of several
 * threads never interleave. The message is printf-formatted and carries no newline of its own. */
void doze__log(const char* level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* Prints "Assertion failed in file: function on line N: expression" and aborts. */
void doze__assert_fail(const char* file, const char* function, int line, const char* expression)
    __attribute__((noreturn));

#define DOZE_LOG_ERROR(...) doze__log("ERROR", __FILE__, __LINE__, __VA_ARGS__)
#define DOZE_LOG_WARN(...) doze__log("WARN", __FILE__, __LINE__, __VA_ARGS__)

/* Assertions guard programming errors only and are never compiled out. */
#define DOZE_ASSERT(expr) \
  ((expr) ? (void)0 : doze__assert_fail(__FILE__, __func__, __LINE__, #expr))
#define DOZE_ASSERT_EQ(a, b) \
  (((a) == (b)) ? (void)0 : doze__assert_fail(__FILE__, __func__, __LINE__, "(" #a ") == (" #b ")"))
#define DOZE_ASSERT_NE(a, b) \
  (((a) != (b)) ? (void)0 : doze__assert_fail(__FILE__, __func__, __LINE__, "(" #a ") != (" #b ")"))

#endif /* DOZE_COMMON_LOG_H_ */
