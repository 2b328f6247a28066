/* Members ranked by a count that moves one step at a time, the highest found at once: members of
 * the same count share a bucket, and the buckets are kept in order, highest first, so a step
 * moves a member to the neighbouring bucket. The buckets are allocated as members join (one each)
 * and freed as they leave, so a member's steps and its leaving never fail. */
#ifndef SERVER_TALLY_H_
#define SERVER_TALLY_H_

#include "doze/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct server_tally_bucket_s {
  doze_queue_t link;    /* in the tally's buckets, highest count first, or in its spares */
  doze_queue_t members; /* server_tally_member_t of this count */
  int count;
} server_tally_bucket_t;

typedef struct server_tally_member_s {
  doze_queue_t link;             /* in its bucket's members */
  server_tally_bucket_t* bucket; /* null while its count is 0 */
} server_tally_member_t;

typedef struct server_tally_s {
  doze_queue_t buckets; /* in use, highest count first */
  doze_queue_t spares;  /* one per member beyond the buckets in use */
} server_tally_t;

void server_tally_init(server_tally_t* tally);

/* A member of count 0, not in any tally yet. */
void server_tally_member_init(server_tally_member_t* member);

static inline int server_tally_count(const server_tally_member_t* member) {
  return member->bucket != NULL ? member->bucket->count : 0;
}

/* One more for `member`; a member of count 0 joins. Returns 0, or UV_ENOMEM when it could not
 * join (nothing changed). */
int server_tally_up(server_tally_t* tally, server_tally_member_t* member);

/* One less for `member` (count above 0); at 0 it leaves. */
void server_tally_down(server_tally_t* tally, server_tally_member_t* member);

/* A member of the highest count, other than `avoid` (may be null): of those, the one that reached
 * it last. Null when there is none. */
server_tally_member_t* server_tally_top(const server_tally_t* tally,
                                        const server_tally_member_t* avoid);

/* Frees the spare buckets; every member must have left. */
void server_tally_close(server_tally_t* tally);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_TALLY_H_ */
