#include "common/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* Long enough for every message of the library; a longer one is cut, never overrun. */
#define DOZE_LOG_MESSAGE_MAX 1024

void doze__log(const char* level, const char* file, int line, const char* format, ...) {
  char message[DOZE_LOG_MESSAGE_MAX];
  va_list args;

  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  fprintf(stderr, "[%s] (%s:%d) %s\n", level, file, line, message);
}

void doze__assert_fail(const char* file, const char* function, int line, const char* expression) {
  fprintf(stderr, "Assertion failed in %s: %s on line %d: %s\n", file, function, line, expression);
  fflush(stderr);
  abort();
}
