/*
 * Formats log lines to standard error, with an optional syslog-style priority prefix switched on
 * for the whole process by doze_log_use_priorities. doze_log writes every message.
 * doze_log_limited first asks a shared limit whether the line may print: the limit allows at most
 * a burst of lines per window and counts the rest, and the next line that does print reports how
 * many were held back. Assertion failures print through the same prefix and then abort.
 */
#include "doze/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Long enough for every message of the library; a longer one is cut, never overrun. */
#define DOZE_LOG_MESSAGE_MAX 1024
/* The priority, level and place before a message. */
#define DOZE_LOG_HEAD_MAX 256
/* Length of a rate-limit window: the count of printed lines starts again once this many
   milliseconds have passed since the window began. */
#define DOZE_LOG_LIMIT_INTERVAL_MS 1000ull

static int doze_log_priorities;

void doze_log_use_priorities(int on) {
  doze_log_priorities = on;
}

/* With priorities on, ERROR, WARN and DEBUG map to <3>, <4> and <7>, and any other level, INFO
   included, falls to <6>; with them off every level gets an empty prefix. */
const char* doze_log_priority(const char* level) {
  if (!doze_log_priorities) return "";
  if (strcmp(level, "ERROR") == 0) return "<3>";
  if (strcmp(level, "WARN") == 0) return "<4>";
  if (strcmp(level, "DEBUG") == 0) return "<7>";
  return "<6>";
}

void doze_log(const char* level, const char* file, int line, const char* format, ...) {
  char message[DOZE_LOG_MESSAGE_MAX];
  va_list args;

  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  fprintf(stderr, "%s[%s] (%s:%d) %s\n", doze_log_priority(level), level, file, line, message);
}

/* Milliseconds of the monotonic clock, never 0, which a limit reads as no window yet. */
static unsigned long long log__now_ms(void) {
  struct timespec now;

  clock_gettime(CLOCK_MONOTONIC, &now);
  return (unsigned long long)now.tv_sec * 1000 + (unsigned long long)now.tv_nsec / 1000000 + 1;
}

int doze_log_limit_take(doze_log_limit_t* limit, unsigned long long burst,
                        unsigned long long* dropped) {
  unsigned long long now = log__now_ms();
  unsigned long long window = __atomic_load_n(&limit->window_ms, __ATOMIC_RELAXED);

  /* Of threads racing into a new window, the one that moves it starts the count again. */
  if ((window == 0 || now - window >= DOZE_LOG_LIMIT_INTERVAL_MS) &&
      __atomic_compare_exchange_n(&limit->window_ms, &window, now, 0, __ATOMIC_RELAXED,
                                  __ATOMIC_RELAXED)) {
    __atomic_store_n(&limit->printed, 0, __ATOMIC_RELAXED);
  }
  /* The counter rises even past the burst. Example with a burst of 5: six calls in one window get
     0 to 5 back, so the sixth is suppressed, and the first line let through in the next window
     takes suppressed 1 into `dropped` and zeroes it. */
  if (__atomic_fetch_add(&limit->printed, 1, __ATOMIC_RELAXED) >= burst) {
    __atomic_add_fetch(&limit->suppressed, 1, __ATOMIC_RELAXED);
    return 0;
  }
  *dropped = __atomic_exchange_n(&limit->suppressed, 0, __ATOMIC_RELAXED);
  return 1;
}

void doze_log_write(const char* head, const char* message, unsigned long long dropped) {
  if (dropped == 0) {
    fprintf(stderr, "%s%s\n", head, message);
  } else {
    fprintf(stderr, "%s%s (%llu more like it suppressed)\n", head, message, dropped);
  }
}

void doze_log_limited(doze_log_limit_t* limit, const char* level, const char* file, int line,
                      const char* format, ...) {
  char message[DOZE_LOG_MESSAGE_MAX];
  char head[DOZE_LOG_HEAD_MAX];
  unsigned long long dropped;
  va_list args;

  if (!doze_log_limit_take(limit, DOZE_LOG_LIMIT_BURST, &dropped)) return;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  snprintf(head, sizeof(head), "%s[%s] (%s:%d) ", doze_log_priority(level), level, file, line);
  doze_log_write(head, message, dropped);
}

void doze_assert_fail(const char* file, const char* function, int line, const char* expression) {
  fprintf(stderr, "%sAssertion failed in %s: %s on line %d: %s\n", doze_log_priority("ERROR"), file,
          function, line, expression);
  fflush(stderr);
  abort();
}
