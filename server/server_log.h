/* Log lines of the location server, in the tunnel library's format: "[INFO] (file:line) text";
 * and the relay lines, one per relayed connection or channel, bare as lab tools grep them. */
#ifndef SERVER_SERVER_LOG_H_
#define SERVER_SERVER_LOG_H_

#include "doze/log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_LOG_INFO(...) doze_log("INFO", __FILE__, __LINE__, __VA_ARGS__)

/* Relay lines printed per second and call site at most. They are what an operator accounts
 * with, so their budget is larger than a warning's; a flood of connections still cannot flood
 * the log. */
#define SERVER_LOG_RELAY_BURST 100

/* Writes "text\n" (after its priority, see doze_log_priority) under `limit`, as every line a
 * peer can repeat at will; a later line counts those left out. */
void server__log_relay(doze_log_limit_t* limit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* One relay line, unless `quiet`; one rate limit per call site. */
#define SERVER_LOG_RELAY(quiet, ...)                                    \
  do {                                                                  \
    static doze_log_limit_t server__relay_limit;                        \
    if (!(quiet)) server__log_relay(&server__relay_limit, __VA_ARGS__); \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif /* SERVER_SERVER_LOG_H_ */
