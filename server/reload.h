/* A reload (SIGHUP): the credential files and the egress rules file are read again and put in
 * force at once, for new and open sessions and channels alike. Sessions and channels opened under
 * a credential that is gone end, and so do those whose target the new rules refuse; nothing else
 * drops. A file that cannot be used keeps the sets in force, and the log says why. */
#ifndef SERVER_RELOAD_H_
#define SERVER_RELOAD_H_

#include "server/server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the files of `server`'s configuration and puts them in force. Returns 0, or the negative
 * code of the file that could not be used (logged; nothing changed). Loop thread. */
int server_reload(server_t* server);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_RELOAD_H_ */
