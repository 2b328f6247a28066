#include "server/tally.h"

#include <stdlib.h>
#include <uv.h>

/* A bucket of `count` from the spares, linked before `place` in the buckets (the list head puts
 * it last). There is always one: the spares are as many as the members beyond the buckets in use,
 * and a member that shares its bucket is one of those. */
static server_tally_bucket_t* tally__bucket(server_tally_t* tally, doze_queue_t* place, int count) {
  doze_queue_t* q = doze_queue_head(&tally->spares);
  server_tally_bucket_t* bucket = DOZE_CONTAINER_OF(q, server_tally_bucket_t, link);

  doze_queue_remove(q);
  doze_queue_init(&bucket->members);
  bucket->count = count;
  doze_queue_insert_tail(place, &bucket->link);
  return bucket;
}

/* Moves `member` into `to` (null: out of every bucket); a bucket it leaves empty is spare. */
static void tally__move(server_tally_t* tally, server_tally_member_t* member,
                        server_tally_bucket_t* to) {
  server_tally_bucket_t* from = member->bucket;

  doze_queue_remove(&member->link);
  if (to != NULL) doze_queue_insert_tail(&to->members, &member->link);
  member->bucket = to;
  if (from != NULL && doze_queue_empty(&from->members)) {
    doze_queue_remove(&from->link);
    doze_queue_insert_tail(&tally->spares, &from->link);
  }
}

/* Whether `member` is alone in its bucket: then the bucket itself may take the new count. */
static int tally__alone(const server_tally_member_t* member) {
  return member->bucket != NULL && member->link.next == member->link.prev;
}

void server_tally_init(server_tally_t* tally) {
  doze_queue_init(&tally->buckets);
  doze_queue_init(&tally->spares);
}

void server_tally_member_init(server_tally_member_t* member) {
  doze_queue_init(&member->link);
  member->bucket = NULL;
}

int server_tally_up(server_tally_t* tally, server_tally_member_t* member) {
  server_tally_bucket_t* from = member->bucket;
  doze_queue_t* higher = from != NULL ? from->link.prev : tally->buckets.prev;
  int count = server_tally_count(member) + 1;
  server_tally_bucket_t* to;

  if (from == NULL) {
    server_tally_bucket_t* spare = malloc(sizeof(*spare));
    if (spare == NULL) return UV_ENOMEM;
    doze_queue_insert_tail(&tally->spares, &spare->link);
  }
  to = DOZE_CONTAINER_OF(higher, server_tally_bucket_t, link);
  if (higher == &tally->buckets || to->count != count) {
    if (tally__alone(member)) {
      from->count = count;
      return 0;
    }
    /* Before `from`, or last when the member joins. */
    to = tally__bucket(tally, from != NULL ? &from->link : &tally->buckets, count);
  }
  tally__move(tally, member, to);
  return 0;
}

void server_tally_down(server_tally_t* tally, server_tally_member_t* member) {
  server_tally_bucket_t* from = member->bucket;
  doze_queue_t* lower = from->link.next;
  int count = from->count - 1;
  server_tally_bucket_t* to = NULL;

  if (count > 0) {
    to = DOZE_CONTAINER_OF(lower, server_tally_bucket_t, link);
    if (lower == &tally->buckets || to->count != count) {
      if (tally__alone(member)) {
        from->count = count;
        return;
      }
      to = tally__bucket(tally, lower, count);
    }
  }
  tally__move(tally, member, to);
  if (count == 0) {
    doze_queue_t* q = doze_queue_head(&tally->spares);
    doze_queue_remove(q);
    free(DOZE_CONTAINER_OF(q, server_tally_bucket_t, link));
  }
}

server_tally_member_t* server_tally_top(const server_tally_t* tally,
                                        const server_tally_member_t* avoid) {
  doze_queue_t* b;
  doze_queue_t* m;

  for (b = doze_queue_head(&tally->buckets); b != &tally->buckets; b = b->next) {
    server_tally_bucket_t* bucket = DOZE_CONTAINER_OF(b, server_tally_bucket_t, link);
    /* The latest to reach the count first: one that has held it long is no newcomer's rival. */
    for (m = bucket->members.prev; m != &bucket->members; m = m->prev) {
      server_tally_member_t* member = DOZE_CONTAINER_OF(m, server_tally_member_t, link);
      if (member != avoid) return member;
    }
  }
  return NULL;
}

void server_tally_close(server_tally_t* tally) {
  while (!doze_queue_empty(&tally->spares)) {
    doze_queue_t* q = doze_queue_head(&tally->spares);
    doze_queue_remove(q);
    free(DOZE_CONTAINER_OF(q, server_tally_bucket_t, link));
  }
}
