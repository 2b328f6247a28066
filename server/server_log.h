/* Log lines of the location server, in the tunnel library's format: "[INFO] (file:line) text". */
#ifndef SERVER_SERVER_LOG_H_
#define SERVER_SERVER_LOG_H_

#include "common/log.h"

#define SERVER_LOG_INFO(...) doze__log("INFO", __FILE__, __LINE__, __VA_ARGS__)

#endif /* SERVER_SERVER_LOG_H_ */
