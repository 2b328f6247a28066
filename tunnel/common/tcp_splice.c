#define _GNU_SOURCE
#include "doze/tcp_splice.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Asked of every move; the pipe's free room bounds what really moves. */
#define SPLICE_MOVE_MAX (1u << 20)
/* A larger pipe than the kernel's 64 KiB moves a bulk transfer in fewer, larger steps. Beyond
 * the per-user pipe allowance the kernel refuses it, and the default size serves. */
#define SPLICE_PIPE_SIZE (256 * 1024)
/* Moves per direction and wake-up: a busy session lets the others have the loop in between. */
#define SPLICE_ROUNDS 16

static void splice__poll_cb(uv_poll_t* poll, int status, int events);

/* One move of `fd_in` into `fd_out`; the byte count, or a libuv error. */
static ssize_t splice__move(int fd_in, int fd_out, size_t len) {
  ssize_t n = splice(fd_in, NULL, fd_out, NULL, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  return n >= 0 ? n : uv_translate_sys_error(errno);
}

/* Takes what the source has into the pipe. Returns the bytes taken, or an error. */
static ssize_t direction__fill(doze_tcp_splice_direction_t* direction, int source) {
  ssize_t n;

  if (direction->ended || direction->full) return 0;
  n = splice__move(source, direction->pipe_write, SPLICE_MOVE_MAX);
  if (n == 0) direction->ended = 1;
  if (n > 0) {
    direction->queued += (size_t)n;
    *direction->moved += (uint64_t)n;
  }
  /* Nothing to take, or no room left: with bytes in the pipe the two cannot be told apart, and
   * it is their leaving that makes room, so the source waits for that. */
  if (n == UV_EAGAIN) {
    direction->full = direction->queued > 0;
    return 0;
  }
  return n;
}

/* Passes what the pipe holds on to the destination. Returns the bytes passed, or an error. */
static ssize_t direction__drain(doze_tcp_splice_direction_t* direction, int destination) {
  ssize_t n;

  if (direction->queued == 0) return 0;
  n = splice__move(direction->pipe_read, destination, direction->queued);
  if (n > 0) {
    direction->queued -= (size_t)n;
    direction->full = 0;
  }
  return n == UV_EAGAIN ? 0 : n;
}

/* Notes where `error` came from, and returns it. */
static int splice__failed(doze_tcp_splice_t* splice, int side, int writing, int error) {
  splice->failed_side = side;
  splice->failed_writing = writing;
  return error;
}

/* A source that ended is passed on once all it sent has left: its destination is shut down, so
 * that the reader there sees the end while the other direction goes on. */
static int direction__pass_end(doze_tcp_splice_direction_t* direction, int destination) {
  if (!direction->ended || direction->queued > 0 || direction->shut) return 0;
  if (shutdown(destination, SHUT_WR) != 0) return uv_translate_sys_error(errno);
  direction->shut = 1;
  return 0;
}

/* Moves bytes of direction `from` until neither side can take more. Returns 0 or an error. */
static int splice__pump(doze_tcp_splice_t* splice, int from) {
  doze_tcp_splice_direction_t* direction = &splice->directions[from];
  ssize_t in;
  ssize_t out;
  int round;
  int r;

  for (round = 0; round < SPLICE_ROUNDS; round++) {
    in = direction__fill(direction, splice->fds[from]);
    if (in < 0) return splice__failed(splice, from, 0, (int)in);
    out = direction__drain(direction, splice->fds[1 - from]);
    if (out < 0) return splice__failed(splice, 1 - from, 1, (int)out);
    if (in == 0 && out == 0) break;
  }
  r = direction__pass_end(direction, splice->fds[1 - from]);
  return r < 0 ? splice__failed(splice, 1 - from, 1, r) : 0;
}

/* The relay is done once both sides ended and each end was passed on. */
static int splice__finished(const doze_tcp_splice_t* splice) {
  return splice->directions[0].shut && splice->directions[1].shut;
}

/* A socket is read while its direction has room, and written while the other one holds bytes. */
static void splice__update_polls(doze_tcp_splice_t* splice) {
  int side;

  for (side = 0; side < 2; side++) {
    const doze_tcp_splice_direction_t* out = &splice->directions[side];
    const doze_tcp_splice_direction_t* in = &splice->directions[1 - side];
    int events = 0;

    if (!out->ended && !out->full) events |= UV_READABLE;
    if (in->queued > 0) events |= UV_WRITABLE;
    if (events == splice->polled[side]) continue;
    splice->polled[side] = events;
    if (events == 0) {
      uv_poll_stop(&splice->polls[side]);
    } else {
      uv_poll_start(&splice->polls[side], events, splice__poll_cb);
    }
  }
}

/* libuv reports a socket in error to its poll as a bad descriptor; the socket knows the error. */
static int splice__poll_status(int fd, int status) {
  int error = 0;
  socklen_t len = sizeof(error);

  if (status != UV_EBADF) return status;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error == 0) return status;
  return uv_translate_sys_error(error);
}

static void splice__poll_cb(uv_poll_t* poll, int status, int events) {
  doze_tcp_splice_t* splice = poll->data;
  int side = poll == &splice->polls[0] ? 0 : 1;
  int r = splice__poll_status(splice->fds[side], status);

  if (r < 0) splice__failed(splice, side, 0, r);
  /* A socket in error is not looked at further: the moves would only report it again. */
  if (r == 0 && (events & UV_WRITABLE)) r = splice__pump(splice, 1 - side);
  if (r == 0 && (events & UV_READABLE)) r = splice__pump(splice, side);
  if (r == 0 && !splice__finished(splice)) {
    splice__update_polls(splice);
    return;
  }
  uv_poll_stop(&splice->polls[0]);
  uv_poll_stop(&splice->polls[1]);
  splice->end_cb(splice, r);
}

static void splice__close_pipes(doze_tcp_splice_t* splice) {
  int from;

  for (from = 0; from < 2; from++) {
    doze_tcp_splice_direction_t* direction = &splice->directions[from];
    if (direction->pipe_read >= 0) close(direction->pipe_read);
    if (direction->pipe_write >= 0) close(direction->pipe_write);
    direction->pipe_read = -1;
    direction->pipe_write = -1;
  }
}

static int splice__open_pipes(doze_tcp_splice_t* splice) {
  int from;
  int fds[2];

  for (from = 0; from < 2; from++) {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return uv_translate_sys_error(errno);
    splice->directions[from].pipe_read = fds[0];
    splice->directions[from].pipe_write = fds[1];
    (void)fcntl(fds[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
  }
  return 0;
}

static int splice__open_poll(doze_tcp_splice_t* splice, uv_loop_t* loop, int side,
                             uv_tcp_t* socket) {
  uv_os_fd_t fd;
  int r;

  r = uv_fileno((const uv_handle_t*)socket, &fd);
  if (r != 0) return r;
  /* A socket whose handle still waits to read or write is refused here. */
  r = uv_poll_init_socket(loop, &splice->polls[side], fd);
  if (r != 0) return r;
  splice->polls[side].data = splice;
  splice->fds[side] = fd;
  splice->open_polls++;
  return 0;
}

int doze_tcp_splice_start(doze_tcp_splice_t* splice, uv_loop_t* loop, uv_tcp_t* first,
                          uv_tcp_t* second, uint64_t* up, uint64_t* down, unsigned ended,
                          doze_tcp_splice_end_cb end_cb) {
  void* data = splice->data;
  int from;
  int r;

  memset(splice, 0, sizeof(*splice));
  splice->data = data;
  splice->end_cb = end_cb;
  splice->directions[0].moved = up;
  splice->directions[1].moved = down;
  splice->directions[0].pipe_read = splice->directions[0].pipe_write = -1;
  splice->directions[1].pipe_read = splice->directions[1].pipe_write = -1;
  for (from = 0; from < 2; from++) {
    if (ended & DOZE_TCP_SPLICE_ENDED(from)) {
      splice->directions[from].ended = 1;
      splice->directions[from].shut = 1;
    }
  }

  /* A write still queued (a reply to a hello) must leave before anything relayed: only idle
   * sockets are taken over. */
  if (uv_stream_get_write_queue_size((const uv_stream_t*)first) > 0 ||
      uv_stream_get_write_queue_size((const uv_stream_t*)second) > 0) {
    return UV_EBUSY;
  }
  r = splice__open_pipes(splice);
  if (r == 0) r = splice__open_poll(splice, loop, 0, first);
  if (r == 0) r = splice__open_poll(splice, loop, 1, second);
  if (r != 0) {
    splice__close_pipes(splice);
    return r;
  }
  splice__update_polls(splice);
  return 0;
}

static void splice__poll_close_cb(uv_handle_t* handle) {
  doze_tcp_splice_t* splice = handle->data;

  if (--splice->open_polls == 0) splice->closed_cb(splice);
}

void doze_tcp_splice_close(doze_tcp_splice_t* splice, doze_tcp_splice_closed_cb closed_cb) {
  int opened = splice->open_polls;
  int side;

  splice__close_pipes(splice);
  splice->closed_cb = closed_cb;
  if (opened == 0) {
    closed_cb(splice);
    return;
  }
  for (side = 0; side < opened; side++) {
    uv_close((uv_handle_t*)&splice->polls[side], splice__poll_close_cb);
  }
}
