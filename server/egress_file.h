/* An operator's egress rules kept in a file, read at start and again on every reload: one rule a
 * line, "allow CIDR" or "deny CIDR" (CIDR as --allow takes it); blank lines and lines starting
 * with # are skipped. They weigh as --allow and --deny do. */
#ifndef SERVER_EGRESS_FILE_H_
#define SERVER_EGRESS_FILE_H_

#include <stddef.h>

#include "server/egress_policy.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lines longer than this are refused: no rule needs them. */
#define SERVER_EGRESS_FILE_LINE_MAX 256

/* Adds the rules of `path` to `policy` (start from a zeroed one to hold the file's alone, as
 * server_egress_policy_replace_file_rules takes them). Returns 0, or a negative code with `why`
 * naming the file, the line and what is wrong with it (the policy then holds part of the file). */
int server_egress_file_read(const char* path, server_egress_policy_t* policy, char* why,
                            size_t size);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_EGRESS_FILE_H_ */
