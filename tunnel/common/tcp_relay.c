#include "doze/tcp_relay.h"

#include <string.h>
#include <sys/socket.h>

#include "doze/log.h"

enum {
  RELAY_BUFFERS = 1, /* chunks move through the relay's buffers */
  RELAY_PIPES = 2,   /* through kernel pipes */
  RELAY_ENDED = 3,   /* the end callback was called */
  RELAY_CLOSED = 4,  /* closing or closed */
};

/* The idle timer looks this many times per idle time, so a quiet relay ends within a quarter
 * more than the idle time after its last byte. */
#define RELAY_IDLE_CHECKS 4

static void relay__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
static void relay__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
static void relay__maybe_splice(doze_tcp_relay_t* relay);

static int relay__side_of(const doze_tcp_relay_t* relay, const uv_handle_t* handle) {
  return handle == (const uv_handle_t*)relay->sockets[0] ? 0 : 1;
}

static uv_stream_t* relay__stream(const doze_tcp_relay_t* relay, int side) {
  return (uv_stream_t*)relay->sockets[side];
}

static size_t relay__queued_towards(const doze_tcp_relay_t* relay, int side) {
  return uv_stream_get_write_queue_size(relay__stream(relay, side));
}

/* Closing with SO_LINGER {1, 0} sends a reset: the side learns that its stream was cut rather
 * than ended, and bytes still queued towards it are dropped, as they could not all be sent. */
static void relay__reset(doze_tcp_relay_t* relay, int side) {
  const struct linger reset = {1, 0};
  uv_os_fd_t fd;

  if (uv_fileno((const uv_handle_t*)relay->sockets[side], &fd) != 0) return;
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

static void relay__finish(doze_tcp_relay_t* relay, int status) {
  int side;

  if (relay->state == RELAY_PIPES) {
    uv_poll_stop(&relay->splice.polls[0]);
    uv_poll_stop(&relay->splice.polls[1]);
  }
  relay->state = RELAY_ENDED;
  for (side = 0; side < 2; side++) uv_read_stop(relay__stream(relay, side));
  uv_timer_stop(&relay->idle_timer);
  relay->end_cb(relay, status);
}

/* A peer refusing bytes after it ended its own stream has closed both ways at once. */
static int relay__closed_both_ways(const doze_tcp_relay_t* relay, int side, int op, int status) {
  return op == DOZE_TCP_RELAY_WRITE && relay->directions[side].ended &&
         (status == UV_EPIPE || status == UV_ECONNRESET || status == UV_ENOTCONN);
}

/* `side` failed: the other one is reset and the relay ends. */
static void relay__fail(doze_tcp_relay_t* relay, int side, int op, int status) {
  if (relay->state >= RELAY_ENDED) return;
  if (relay__closed_both_ways(relay, side, op, status)) op = DOZE_TCP_RELAY_CLOSED;
  relay->failed_side = side;
  relay->failed_op = op;
  relay__reset(relay, 1 - side);
  relay__finish(relay, status);
}

static int relay__finished(const doze_tcp_relay_t* relay) {
  return relay->directions[0].shut && relay->directions[1].shut;
}

static void relay__shutdown_cb(uv_shutdown_t* req, int status) {
  doze_tcp_relay_t* relay = req->data;
  int from = req == &relay->directions[0].shutdown_req ? 0 : 1;

  if (relay->state >= RELAY_ENDED) return;
  if (status < 0) {
    relay__fail(relay, 1 - from, DOZE_TCP_RELAY_WRITE, status);
    return;
  }
  relay->directions[from].shut = 1;
  if (relay__finished(relay)) {
    relay__finish(relay, 0);
    return;
  }
  relay__maybe_splice(relay);
}

/* The source of direction `from` ended: its destination is shut down once what is queued
 * towards it has been written, and the other direction goes on. */
static void relay__pass_end(doze_tcp_relay_t* relay, int from) {
  doze_tcp_relay_direction_t* direction = &relay->directions[from];
  int r;

  direction->ended = 1;
  uv_read_stop(relay__stream(relay, from));
  direction->shutdown_req.data = relay;
  r = uv_shutdown(&direction->shutdown_req, relay__stream(relay, 1 - from), relay__shutdown_cb);
  if (r != 0) relay__fail(relay, 1 - from, DOZE_TCP_RELAY_WRITE, r);
}

static int relay__read(doze_tcp_relay_t* relay, int side) {
  return uv_read_start(relay__stream(relay, side), relay__alloc_cb, relay__read_cb);
}

static void relay__write_cb(uv_write_t* req, int status) {
  doze_databuf_t* chunk = DOZE_CONTAINER_OF(req, doze_databuf_t, req.write);
  doze_tcp_relay_t* relay = req->data;
  int to = relay__side_of(relay, (uv_handle_t*)req->handle);
  int r;

  relay->writes_pending--;
  relay->release(relay, chunk);
  /* Completions still arrive once the relay has ended, cancelled ones while it closes. */
  if (relay->state != RELAY_BUFFERS) return;
  if (status < 0) {
    relay__fail(relay, to, DOZE_TCP_RELAY_WRITE, status);
    return;
  }
  if (!relay->directions[1 - to].ended &&
      relay__queued_towards(relay, to) < DOZE_TCP_RELAY_HIGH_WATER) {
    /* A side that is being read already simply goes on. */
    r = relay__read(relay, 1 - to);
    if (r != 0 && r != UV_EALREADY) {
      relay__fail(relay, 1 - to, DOZE_TCP_RELAY_READ, r);
      return;
    }
  }
  /* A transfer held back by a slow reader has chunks on their way most of the time: the moment
   * the last one is written is its chance to change over. */
  relay__maybe_splice(relay);
}

/* Writes one chunk, pausing its source first while the destination has more than the high-water
 * mark queued, so that a slow reader on one side cannot make us buffer without limit. A chunk
 * the socket takes whole at once frees its buffer for the next read while it is still in the
 * cache; the rest becomes a queued write, whose callback also reports a failed attempt. */
void doze_tcp_relay_forward(doze_tcp_relay_t* relay, int from, doze_databuf_t* chunk) {
  uv_stream_t* dst = relay__stream(relay, 1 - from);
  uv_buf_t buf = uv_buf_init(chunk->data, (unsigned int)chunk->len);
  int r;

  if (relay->state != RELAY_BUFFERS) {
    relay->release(relay, chunk);
    return;
  }
  relay->directions[from].moved += chunk->len;
  r = uv_try_write(dst, &buf, 1);
  if (r == (int)buf.len) {
    relay->release(relay, chunk);
    relay__maybe_splice(relay);
    return;
  }
  if (r > 0) {
    buf.base += r;
    buf.len -= (size_t)r;
  }
  if (uv_stream_get_write_queue_size(dst) > DOZE_TCP_RELAY_HIGH_WATER) {
    uv_read_stop(relay__stream(relay, from));
  }
  chunk->req.write.data = relay;
  r = uv_write(&chunk->req.write, dst, &buf, 1, relay__write_cb);
  if (r != 0) {
    relay->release(relay, chunk);
    relay__fail(relay, 1 - from, DOZE_TCP_RELAY_QUEUE, r);
    return;
  }
  relay->writes_pending++;
}

static void relay__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  doze_tcp_relay_t* relay = handle->data;
  doze_tcp_relay_direction_t* direction = &relay->directions[relay__side_of(relay, handle)];
  doze_databuf_t* chunk;
  (void)suggested_size;

  DOZE_ASSERT(direction->read == NULL);
  chunk = relay->acquire(relay);
  if (chunk == NULL) {
    *buf = uv_buf_init(NULL, 0);
    return;
  }
  direction->read = chunk;
  *buf = uv_buf_init(chunk->data, sizeof(chunk->data));
}

/* Takes the buffer of a read of `nread` bytes back from its direction. */
static doze_databuf_t* relay__take_read(doze_tcp_relay_t* relay, int from, ssize_t nread) {
  doze_databuf_t* chunk = relay->directions[from].read;

  relay->directions[from].read = NULL;
  if (chunk != NULL) chunk->dirty = nread > 0 ? (size_t)nread : 0;
  return chunk;
}

/* Drops the leading bytes the inspector asks for; false when none are left to pass on. */
static int relay__inspect(doze_tcp_relay_t* relay, int from, doze_databuf_t* chunk) {
  size_t drop;

  if (relay->inspect == NULL) return 1;
  drop = relay->inspect(relay, from, chunk->data, chunk->len);
  if (drop >= chunk->len) return 0;
  if (drop > 0) {
    memmove(chunk->data, chunk->data + drop, chunk->len - drop);
    chunk->len -= drop;
  }
  return 1;
}

static void relay__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  doze_tcp_relay_t* relay = stream->data;
  int from = relay__side_of(relay, (uv_handle_t*)stream);
  doze_databuf_t* chunk = relay__take_read(relay, from, nread);
  (void)buf;

  if (nread <= 0 || relay->state != RELAY_BUFFERS) {
    if (chunk != NULL) relay->release(relay, chunk);
    if (nread == UV_EOF && relay->state == RELAY_BUFFERS) {
      relay__pass_end(relay, from);
    } else if (nread < 0) {
      relay__fail(relay, from, DOZE_TCP_RELAY_READ, (int)nread);
    }
    return;
  }
  chunk->len = (size_t)nread;
  if (!relay__inspect(relay, from, chunk)) {
    relay->release(relay, chunk);
    return;
  }
  doze_tcp_relay_forward(relay, from, chunk);
}

static void relay__splice_end_cb(doze_tcp_splice_t* splice, int status) {
  doze_tcp_relay_t* relay = splice->data;

  if (status == 0) {
    relay__finish(relay, 0);
    return;
  }
  relay->directions[splice->failed_side].ended |= splice->directions[splice->failed_side].ended;
  relay__fail(relay, splice->failed_side,
              splice->failed_writing ? DOZE_TCP_RELAY_WRITE : DOZE_TCP_RELAY_READ, status);
}

/* The buffers may hand over to pipes only when nothing of theirs is still on its way, so that no
 * byte can overtake another: no chunk or shutdown pending, no chunk under inspection. */
static int relay__may_splice(const doze_tcp_relay_t* relay) {
  int from;

  if (relay->state != RELAY_BUFFERS || relay->splice_tried || relay->writes_pending > 0 ||
      relay->inspect != NULL ||
      relay->directions[0].moved + relay->directions[1].moved < DOZE_TCP_SPLICE_AFTER_BYTES) {
    return 0;
  }
  for (from = 0; from < 2; from++) {
    const doze_tcp_relay_direction_t* direction = &relay->directions[from];
    if (direction->ended != direction->shut || relay__queued_towards(relay, from) > 0) return 0;
  }
  return !relay__finished(relay);
}

/* A relay that has moved DOZE_TCP_SPLICE_AFTER_BYTES is taken for a bulk transfer and goes on
 * through kernel pipes; where it cannot, it goes on as it was. */
static void relay__maybe_splice(doze_tcp_relay_t* relay) {
  unsigned ended = 0;
  int from;
  int r;

  if (!relay__may_splice(relay)) return;
  relay->splice_tried = 1;
  relay->splice.data = relay;
  for (from = 0; from < 2; from++) {
    uv_read_stop(relay__stream(relay, from));
    if (relay->directions[from].ended) ended |= DOZE_TCP_SPLICE_ENDED(from);
  }
  r = doze_tcp_splice_start(&relay->splice, relay->loop, relay->sockets[0], relay->sockets[1],
                            &relay->directions[0].moved, &relay->directions[1].moved, ended,
                            relay__splice_end_cb);
  if (r == 0) {
    relay->state = RELAY_PIPES;
    return;
  }
  if (relay->fallback_cb != NULL) relay->fallback_cb(relay, r);
  for (from = 0; from < 2 && relay->state == RELAY_BUFFERS; from++) {
    if (relay->directions[from].ended) continue;
    r = relay__read(relay, from);
    if (r != 0) relay__fail(relay, from, DOZE_TCP_RELAY_READ, r);
  }
}

/* Counting the bytes moved, rather than restarting a timer for every chunk, also sees what the
 * pipes move, which never passes through here. */
static void relay__idle_cb(uv_timer_t* timer) {
  doze_tcp_relay_t* relay = timer->data;
  uint64_t moved = relay->directions[0].moved + relay->directions[1].moved;
  uint64_t now = uv_now(relay->loop);

  if (moved != relay->idle_seen) {
    relay->idle_seen = moved;
    relay->quiet_since = now;
    return;
  }
  if (now - relay->quiet_since < relay->idle_timeout_ms) return;
  /* Neither side said it was done: both learn that the stream was cut. */
  relay__reset(relay, 0);
  relay__fail(relay, 0, DOZE_TCP_RELAY_IDLE, UV_ETIMEDOUT);
}

int doze_tcp_relay_start(doze_tcp_relay_t* relay, uv_loop_t* loop, uv_tcp_t* first,
                         uv_tcp_t* second, doze_tcp_relay_end_cb end_cb) {
  uint64_t check_ms;
  int side;
  int r;

  DOZE_ASSERT(relay->acquire != NULL && relay->release != NULL);
  relay->state = RELAY_BUFFERS;
  relay->loop = loop;
  relay->end_cb = end_cb;
  relay->sockets[0] = first;
  relay->sockets[1] = second;
  memset(relay->directions, 0, sizeof(relay->directions));
  relay->writes_pending = 0;
  relay->splice_tried = 0;
  relay->failed_side = 0;
  relay->failed_op = 0;
  if (relay->idle_timeout_ms == 0) relay->idle_timeout_ms = DOZE_TCP_RELAY_IDLE_TIMEOUT_MS;

  r = uv_timer_init(loop, &relay->idle_timer);
  DOZE_ASSERT_EQ(r, 0);
  relay->idle_timer.data = relay;
  relay->idle_seen = 0;
  relay->quiet_since = uv_now(loop);
  check_ms = relay->idle_timeout_ms / RELAY_IDLE_CHECKS + 1;
  uv_timer_start(&relay->idle_timer, relay__idle_cb, check_ms, check_ms);

  for (side = 0; side < 2; side++) {
    relay->socket_data[side] = relay->sockets[side]->data;
    relay->sockets[side]->data = relay;
  }
  for (side = 0; side < 2; side++) {
    uv_read_stop(relay__stream(relay, side));
    r = relay__read(relay, side);
    if (r != 0) {
      relay->state = RELAY_ENDED;
      return r;
    }
  }
  return 0;
}

static void relay__handle_closed(doze_tcp_relay_t* relay) {
  if (--relay->open_handles == 0) relay->closed_cb(relay);
}

static void relay__timer_close_cb(uv_handle_t* handle) {
  relay__handle_closed(handle->data);
}

static void relay__splice_closed_cb(doze_tcp_splice_t* splice) {
  relay__handle_closed(splice->data);
}

void doze_tcp_relay_close(doze_tcp_relay_t* relay, doze_tcp_relay_closed_cb closed_cb) {
  int side;

  DOZE_ASSERT(relay->state != RELAY_CLOSED);
  relay->state = RELAY_CLOSED;
  relay->closed_cb = closed_cb;
  for (side = 0; side < 2; side++) {
    uv_read_stop(relay__stream(relay, side));
    relay->sockets[side]->data = relay->socket_data[side];
    if (relay->directions[side].read != NULL) relay->release(relay, relay->directions[side].read);
    relay->directions[side].read = NULL;
  }
  relay->open_handles = 1 + relay->splice_tried;
  /* The pipes' polls watch the sockets: they go before the sockets close their descriptors. */
  if (relay->splice_tried) doze_tcp_splice_close(&relay->splice, relay__splice_closed_cb);
  uv_close((uv_handle_t*)&relay->idle_timer, relay__timer_close_cb);
}
