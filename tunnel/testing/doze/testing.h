/* Test hooks: what the library's tests read of its inside, which no host may rely on. Reachable
 * through the doze::testing target only, never through the public face. */
#ifndef DOZE_TESTING_H_
#define DOZE_TESTING_H_

#include "doze/client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 once the connection has begun closing (conn_closed comes before that), else 0. Loop thread. */
int doze_client_conn_closing(const doze_client_conn_t* conn);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_TESTING_H_ */
