#include "server/server_log.h"

#include <stdarg.h>
#include <stdio.h>

/* As long as the longest relay line: two addresses and four numbers. */
#define SERVER_LOG_RELAY_MAX 256

void server__log_relay(doze_log_limit_t* limit, const char* format, ...) {
  char line[SERVER_LOG_RELAY_MAX];
  unsigned long long dropped;
  va_list args;

  if (!doze_log_limit_take(limit, SERVER_LOG_RELAY_BURST, &dropped)) return;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  doze_log_write(doze_log_priority("INFO"), line, dropped);
}
