/* Intrusive doubly linked lists: the node lives inside its owner, so linking never allocates. */
#ifndef DOZE_QUEUE_H_
#define DOZE_QUEUE_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The owner of type `type` whose member `member` is at `ptr`. */
#define DOZE_CONTAINER_OF(ptr, type, member) ((type*)((char*)(ptr)-offsetof(type, member)))

typedef struct doze_queue_s {
  struct doze_queue_s* next;
  struct doze_queue_s* prev;
} doze_queue_t;

/* An unlinked node and an empty head both point to themselves. */
static inline void doze_queue_init(doze_queue_t* q) {
  q->next = q;
  q->prev = q;
}

static inline int doze_queue_empty(const doze_queue_t* q) {
  return q->next == q;
}

static inline doze_queue_t* doze_queue_head(const doze_queue_t* q) {
  return q->next;
}

static inline void doze_queue_insert_tail(doze_queue_t* h, doze_queue_t* q) {
  q->next = h;
  q->prev = h->prev;
  h->prev->next = q;
  h->prev = q;
}

static inline void doze_queue_insert_head(doze_queue_t* h, doze_queue_t* q) {
  q->next = h->next;
  q->prev = h;
  h->next->prev = q;
  h->next = q;
}

/* Unlinks `q` and leaves it self-linked, so removing it twice is harmless. */
static inline void doze_queue_remove(doze_queue_t* q) {
  q->prev->next = q->next;
  q->next->prev = q->prev;
  doze_queue_init(q);
}

/* Moves every node of `from`, in order, onto the empty head `to`; `from` is left empty. */
static inline void doze_queue_move(doze_queue_t* from, doze_queue_t* to) {
  if (doze_queue_empty(from)) {
    doze_queue_init(to);
    return;
  }
  to->next = from->next;
  to->prev = from->prev;
  to->next->prev = to;
  to->prev->next = to;
  doze_queue_init(from);
}

#ifdef __cplusplus
}
#endif

#endif /* DOZE_QUEUE_H_ */
