/*
 * Drives a hiredis async connection from a libuv loop. Attaching allocates a watch that holds a
 * poll handle on the context's socket, and installs the hooks hiredis calls. The add and delete
 * hooks keep the wanted events in one mask and restart or stop the poll to match. The poll
 * callback hands readiness back to hiredis, and the cleanup hook detaches the context and closes
 * the poll, whose close callback frees the watch.
 */
#include "server/store_events.h"

#include <hiredis/async.h>
#include <stdlib.h>

typedef struct store_events_s {
  redisAsyncContext* context; /* null once hiredis let it go */
  uv_poll_t poll;
  int events; /* UV_READABLE and UV_WRITABLE, as hiredis asked */
} store_events_t;

static void events__poll_cb(uv_poll_t* handle, int status, int events) {
  store_events_t* watch = handle->data;

  /* The poll stopped on an error: whichever way hiredis waits will find it. */
  if (status < 0) events = watch->events;
  /* Write goes first; if handling it ends the connection, cleanup nulls context and the read is
     skipped. */
  if (watch->context != NULL && (events & UV_WRITABLE)) redisAsyncHandleWrite(watch->context);
  if (watch->context != NULL && (events & UV_READABLE)) redisAsyncHandleRead(watch->context);
}

static void events__update(store_events_t* watch) {
  if (watch->events != 0) {
    uv_poll_start(&watch->poll, watch->events, events__poll_cb);
  } else {
    uv_poll_stop(&watch->poll);
  }
}

static void events__add_read(void* data) {
  store_events_t* watch = data;
  watch->events |= UV_READABLE;
  events__update(watch);
}

static void events__del_read(void* data) {
  store_events_t* watch = data;
  watch->events &= ~UV_READABLE;
  events__update(watch);
}

static void events__add_write(void* data) {
  store_events_t* watch = data;
  watch->events |= UV_WRITABLE;
  events__update(watch);
}

static void events__del_write(void* data) {
  store_events_t* watch = data;
  watch->events &= ~UV_WRITABLE;
  events__update(watch);
}

static void events__closed_cb(uv_handle_t* handle) {
  /* The poll handle lives inside the watch, so the watch can only be freed once libuv has finished
     closing it. */
  free(handle->data);
}

/* hiredis lets the context go: its socket closes right after this. */
static void events__cleanup(void* data) {
  store_events_t* watch = data;
  watch->context = NULL;
  uv_close((uv_handle_t*)&watch->poll, events__closed_cb);
}

int server_store_events_attach(redisAsyncContext* context, uv_loop_t* loop) {
  store_events_t* watch;
  int r;

  /* A set ev.data means some adapter already owns this context. */
  if (context->ev.data != NULL) return UV_EBUSY;
  watch = calloc(1, sizeof(*watch));
  if (watch == NULL) return UV_ENOMEM;
  r = uv_poll_init(loop, &watch->poll, context->c.fd);
  if (r != 0) {
    free(watch);
    return r;
  }
  watch->context = context;
  watch->poll.data = watch;
  context->ev.data = watch;
  context->ev.addRead = events__add_read;
  context->ev.delRead = events__del_read;
  context->ev.addWrite = events__add_write;
  context->ev.delWrite = events__del_write;
  context->ev.cleanup = events__cleanup;
  return 0;
}
