// The benchmark's destination in the world namespace: the lab's TCP and UDP echo (first the line
// "peer ADDRESS port PORT\n", then the echo) and a sink for streams that answers the number of
// bytes it received before the byte 'e' that ends a stream. One thread and epoll, so that the
// destination keeps up with the fastest path measured; the lab's own services start a thread per
// connection.
//
//   echo --tcp ADDRESS:PORT --udp ADDRESS:PORT --sink ADDRESS:PORT
//
// Stops on SIGTERM or SIGINT.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Connections served at once; more are closed at once, so memory stays bounded.
enum { MAX_CONNECTIONS = 8192, BUFFER_SIZE = 1 << 16, LINE_SIZE = 64 };

enum kind { TCP_LISTENER, SINK_LISTENER, UDP_SOCKET, ECHO_CONNECTION, SINK_CONNECTION };

struct endpoint {
  enum kind kind;
  int fd;
  long received;  // by a sink
  // Echo bytes the peer's window did not take yet; reading pauses until they are gone.
  char* pending;
  size_t pending_length;
};

static volatile sig_atomic_t stopping;
static int connections;
static char buffer[BUFFER_SIZE];

static void on_signal(int signal) {
  (void)signal;
  stopping = 1;
}

static void die(const char* what) {
  fprintf(stderr, "echo: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void usage(void) {
  fprintf(stderr, "usage: echo [--tcp|--udp|--sink ADDRESS:PORT]...\n");
  exit(2);
}

static struct sockaddr_in parse_address(const char* text) {
  struct sockaddr_in address = {.sin_family = AF_INET};
  char host[INET_ADDRSTRLEN];
  const char* colon = strrchr(text, ':');
  if (!colon || (size_t)(colon - text) >= sizeof host) goto bad;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  char* end;
  long port = strtol(colon + 1, &end, 10);
  if (*end || port <= 0 || port > 65535 || inet_pton(AF_INET, host, &address.sin_addr) != 1)
    goto bad;
  address.sin_port = htons((uint16_t)port);
  return address;
bad:
  fprintf(stderr, "echo: bad address %s (want ADDRESS:PORT)\n", text);
  exit(2);
}

static void watch(int epoll, struct endpoint* e, uint32_t events, int op) {
  struct epoll_event event = {.events = events, .data.ptr = e};
  if (epoll_ctl(epoll, op, e->fd, &event) != 0) die("epoll_ctl");
}

static struct endpoint* new_endpoint(enum kind kind, int fd) {
  struct endpoint* e = calloc(1, sizeof *e);
  if (!e) die("calloc");
  e->kind = kind;
  e->fd = fd;
  return e;
}

static void open_socket(int epoll, enum kind kind, const char* text) {
  struct sockaddr_in address = parse_address(text);
  int type = kind == UDP_SOCKET ? SOCK_DGRAM : SOCK_STREAM;
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) die(text);
  if (type == SOCK_STREAM && listen(fd, 4096) != 0) die("listen");
  watch(epoll, new_endpoint(kind, fd), EPOLLIN, EPOLL_CTL_ADD);
}

static void close_endpoint(struct endpoint* e) {
  close(e->fd);  // also leaves the epoll set
  free(e->pending);
  free(e);
  connections--;
}

static int peer_line(const struct sockaddr_in* peer, char* out) {
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer->sin_addr, host, sizeof host);
  return snprintf(out, LINE_SIZE, "peer %s port %u\n", host, ntohs(peer->sin_port));
}

static void accept_all(int epoll, struct endpoint* listener) {
  for (;;) {
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    int fd = accept4(listener->fd, (struct sockaddr*)&peer, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went away before we took it
    if (connections >= MAX_CONNECTIONS) {
      close(fd);
      continue;
    }
    connections++;
    bool sink = listener->kind == SINK_LISTENER;
    struct endpoint* e = new_endpoint(sink ? SINK_CONNECTION : ECHO_CONNECTION, fd);
    if (!sink) {
      // A fresh connection's send buffer always takes the line whole.
      char line[LINE_SIZE];
      int n = peer_line(&peer, line);
      if (send(fd, line, (size_t)n, MSG_NOSIGNAL) != n) {
        close_endpoint(e);
        continue;
      }
    }
    watch(epoll, e, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
  }
}

// Sends what is pending; true once nothing is left.
static bool flush(struct endpoint* e) {
  while (e->pending_length > 0) {
    ssize_t n = send(e->fd, e->pending, e->pending_length, MSG_NOSIGNAL);
    if (n < 0) return false;
    memmove(e->pending, e->pending + n, e->pending_length - (size_t)n);
    e->pending_length -= (size_t)n;
  }
  return true;
}

static void echo(int epoll, struct endpoint* e) {
  if (e->pending_length > 0) {
    if (!flush(e)) {
      if (errno != EAGAIN) close_endpoint(e);
      return;
    }
    watch(epoll, e, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
  }
  ssize_t n = recv(e->fd, buffer, sizeof buffer, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN)) {
    close_endpoint(e);
    return;
  }
  if (n < 0) return;
  ssize_t sent = send(e->fd, buffer, (size_t)n, MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN) {
    close_endpoint(e);
    return;
  }
  if (sent < 0) sent = 0;
  if (sent < n) {
    if (!e->pending && !(e->pending = malloc(BUFFER_SIZE))) die("malloc");
    memcpy(e->pending, buffer + sent, (size_t)(n - sent));
    e->pending_length = (size_t)(n - sent);
    watch(epoll, e, EPOLLOUT, EPOLL_CTL_MOD);
  }
}

// Counts until the byte 'e' that ends the stream, then answers the count and closes.
static void sink(struct endpoint* e) {
  for (;;) {
    ssize_t n = recv(e->fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EAGAIN) return;
    const char* end = n > 0 ? memchr(buffer, 'e', (size_t)n) : NULL;
    if (n > 0 && !end) {
      e->received += n;
      continue;
    }
    if (end) {
      char count[32];
      int length = snprintf(count, sizeof count, "%ld\n", e->received + (end - buffer));
      send(e->fd, count, (size_t)length, MSG_NOSIGNAL);
    }
    close_endpoint(e);
    return;
  }
}

static void udp_echo(struct endpoint* e) {
  for (;;) {
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    char reply[LINE_SIZE + 2048];
    ssize_t n = recvfrom(e->fd, buffer, 2048, MSG_TRUNC, (struct sockaddr*)&peer, &length);
    if (n < 0) return;
    if (n > 2048) continue;  // larger than any echo the benchmark asks for
    int line = peer_line(&peer, reply);
    memcpy(reply + line, buffer, (size_t)n);
    sendto(e->fd, reply, (size_t)line + (size_t)n, 0, (struct sockaddr*)&peer, length);
  }
}

int main(int argc, char** argv) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  static const struct {
    const char* option;
    enum kind kind;
  } kinds[] = {{"--tcp", TCP_LISTENER}, {"--udp", UDP_SOCKET}, {"--sink", SINK_LISTENER}};
  if (argc < 3 || argc % 2 == 0) usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    size_t k = 0;
    while (k < sizeof kinds / sizeof kinds[0] && strcmp(argv[i], kinds[k].option) != 0) k++;
    if (k == sizeof kinds / sizeof kinds[0]) usage();
    open_socket(epoll, kinds[k].kind, argv[i + 1]);
  }
  struct sigaction action = {.sa_handler = on_signal};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  printf("echo: ready\n");
  fflush(stdout);

  struct epoll_event events[64];
  while (!stopping) {
    int n = epoll_wait(epoll, events, 64, -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; i++) {
      struct endpoint* e = events[i].data.ptr;
      switch (e->kind) {
        case TCP_LISTENER:
        case SINK_LISTENER:
          accept_all(epoll, e);
          break;
        case UDP_SOCKET:
          udp_echo(e);
          break;
        case ECHO_CONNECTION:
          echo(epoll, e);
          break;
        case SINK_CONNECTION:
          sink(e);
          break;
      }
    }
  }
  return 0;
}
