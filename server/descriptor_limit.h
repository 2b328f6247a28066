/* The descriptors the server may hold, and caps that fit in them: a server whose caps promise
 * more sessions than it has descriptors fails every client once they run out, silently. */
#ifndef SERVER_DESCRIPTOR_LIMIT_H_
#define SERVER_DESCRIPTOR_LIMIT_H_

#include "server/server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptors kept back from the caps: listeners, the loop's own, the journal, a resolver. */
#define SERVER_DESCRIPTORS_RESERVED 64

/* Raises the soft descriptor limit to the hard one, then lowers `config`'s caps where a TCP
 * session (two descriptors; kernel pipes only while some are spare) and a UDP channel (one) on
 * each of `listen_count` addresses would need more than there are. Writes one line saying what
 * it found and did. Returns the limit in force, or -1 when it cannot be read (caps left as they
 * are). */
int server_fit_descriptors(server_config_t* config, int listen_count);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_DESCRIPTOR_LIMIT_H_ */
