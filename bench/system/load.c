// The load of one user program, measured from inside it: TCP connections per second, the time
// from connect to the first byte echoed, UDP and DNS round trips, and stream throughput. The
// benchmark runs it under the image name the split tunnel selects (chrome.exe), so it is written
// in C: a process finder must see one ordinary executable, and the load must not be what limits
// the figures. Every mode stops at its deadline or its count, whichever comes first, and prints
// one JSON line.
//
//   load tcp-rate|tcp-latency|udp-rate|dns-rate|stream|peer HOST PORT [options]
//
// --count bounds the operations, or the bytes of a stream.
// The TCP and UDP echo services first send one line "peer ADDRESS port PORT\n", then the echo;
// the stream's sink answers the number of bytes it received before the byte 'e' that ends it.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A worker that meets this many failures in a row stops: the path is broken, not slow.
enum { MAX_FAILURES_IN_A_ROW = 50, MAX_WORKERS = 64, MAX_LATENCIES = 1000000 };
static const int IO_TIMEOUT_MS = 2000;
static const int ROUND_TRIP_TIMEOUT_MS = 1000;

struct options {
  const char* mode;
  struct sockaddr_in target;
  double seconds;
  long count;
  int workers;
  int hold;
  int size;
  const char* name;
  bool one_socket;
};

struct tally {
  long ops;
  long errors;
};

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  fprintf(stderr, "load: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void usage(void) {
  fprintf(stderr,
          "usage: load tcp-rate|tcp-latency|udp-rate|dns-rate|stream|peer HOST PORT\n"
          "  [--seconds S] [--count N] [--workers W] [--hold DESCRIPTORS] [--size BYTES]\n"
          "  [--name DNS_NAME] [--one-socket]\n");
  exit(2);
}

static void set_timeouts(int fd, int ms) {
  struct timeval tv = {.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  // On Linux the send time-out bounds connect() too.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    die("setsockopt");
}

static int connected_socket(const struct options* o, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, type == SOCK_STREAM ? IO_TIMEOUT_MS : ROUND_TRIP_TIMEOUT_MS);
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (connect(fd, (const struct sockaddr*)&o->target, sizeof o->target) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One connection: connect, send one byte, read the peer line and the byte echoed, close.
// Returns the seconds from connect to the echoed byte, or a negative number on failure.
static double tcp_exchange(const struct options* o) {
  double begin = now_s();
  int fd = connected_socket(o, SOCK_STREAM);
  if (fd < 0) return -1;
  char buf[256];
  size_t got = 0;
  bool echoed = false;
  if (send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
    while (got < sizeof buf) {
      ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += (size_t)n;
      char* line_end = memchr(buf, '\n', got);
      if (line_end && (size_t)(line_end - buf) + 1 < got) {
        echoed = line_end[1] == 'x';
        break;
      }
    }
  }
  double end = now_s();
  close(fd);
  return echoed ? end - begin : -1;
}

// The peer lines of one TCP and one UDP exchange: the address the destination saw tells the path.
static void peer(const struct options* o) {
  char tcp[256] = "", udp[256] = "";
  int fd = connected_socket(o, SOCK_STREAM);
  if (fd >= 0) {
    ssize_t n = send(fd, "x", 1, MSG_NOSIGNAL) == 1 ? recv(fd, tcp, sizeof tcp - 1, 0) : -1;
    tcp[n > 0 ? n : 0] = '\0';
    close(fd);
  }
  fd = connected_socket(o, SOCK_DGRAM);
  if (fd >= 0) {
    ssize_t n = send(fd, "x", 1, 0) == 1 ? recv(fd, udp, sizeof udp - 1, 0) : -1;
    udp[n > 0 ? n : 0] = '\0';
    close(fd);
  }
  tcp[strcspn(tcp, "\n")] = '\0';
  udp[strcspn(udp, "\n")] = '\0';
  printf("{\"mode\": \"peer\", \"tcp\": \"%s\", \"udp\": \"%s\"}\n", tcp, udp);
}

static bool run_out(const struct options* o, double deadline, long done) {
  return now_s() >= deadline || done >= o->count;
}

static struct tally tcp_worker(const struct options* o, double deadline, long count,
                               double* latencies) {
  struct tally t = {0, 0};
  int in_a_row = 0;
  while (now_s() < deadline && t.ops < count && in_a_row < MAX_FAILURES_IN_A_ROW) {
    double seconds = tcp_exchange(o);
    if (seconds < 0) {
      t.errors++;
      in_a_row++;
      continue;
    }
    in_a_row = 0;
    if (latencies && t.ops < MAX_LATENCIES) latencies[t.ops] = seconds;
    t.ops++;
  }
  return t;
}

static void print_result(const struct options* o, struct tally t, double elapsed,
                         const char* extra) {
  printf("{\"mode\": \"%s\", \"ops\": %ld, \"errors\": %ld, \"seconds\": %.3f, \"rate\": %.1f%s}\n",
         o->mode, t.ops, t.errors, elapsed, elapsed > 0 ? (double)t.ops / elapsed : 0.0, extra);
}

// Workers are processes, as the connections of a multi-process program are.
static void tcp_rate(const struct options* o) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  double begin = now_s();
  double deadline = begin + o->seconds;
  for (int i = 0; i < o->workers; i++) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(fds[0]);
      struct tally t = tcp_worker(o, deadline, o->count / o->workers, NULL);
      if (write(fds[1], &t, sizeof t) != (ssize_t)sizeof t) _exit(1);
      _exit(0);
    }
  }
  close(fds[1]);
  struct tally total = {0, 0};
  struct tally t;
  while (read(fds[0], &t, sizeof t) == (ssize_t)sizeof t) {
    total.ops += t.ops;
    total.errors += t.errors;
  }
  double elapsed = now_s() - begin;
  while (wait(NULL) > 0) continue;
  print_result(o, total, elapsed, "");
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void tcp_latency(const struct options* o) {
  long room = o->count < MAX_LATENCIES ? o->count : MAX_LATENCIES;
  double* latencies = malloc((size_t)room * sizeof *latencies);
  if (!latencies) die("malloc");
  double begin = now_s();
  struct tally t = tcp_worker(o, begin + o->seconds, room, latencies);
  double elapsed = now_s() - begin;
  qsort(latencies, (size_t)t.ops, sizeof *latencies, compare_doubles);
  char extra[128] = "";
  if (t.ops > 0) {
    snprintf(extra, sizeof extra, ", \"p50_us\": %.1f, \"p99_us\": %.1f",
             latencies[t.ops / 2] * 1e6, latencies[(t.ops * 99) / 100] * 1e6);
  }
  free(latencies);
  print_result(o, t, elapsed, extra);
}

// Receives until the reply for which accept() holds, skipping late replies to earlier requests.
static bool await_reply(int fd, bool (*accept)(const char*, ssize_t, const void*),
                        const void* arg) {
  char buf[2048];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (accept(buf, n, arg)) return true;
  }
}

struct udp_request {
  const char* data;
  int size;
};

static bool is_echo_of(const char* reply, ssize_t n, const void* arg) {
  const struct udp_request* r = arg;
  const char* line_end = memchr(reply, '\n', (size_t)n);
  return line_end && reply + n - (line_end + 1) == r->size &&
         memcmp(line_end + 1, r->data, (size_t)r->size) == 0;
}

// One flow, one datagram in flight: each round trip waits for its own echo.
static void udp_rate(const struct options* o) {
  int fd = connected_socket(o, SOCK_DGRAM);
  if (fd < 0) die("udp socket");
  char data[1024];
  memset(data, 'u', sizeof data);
  struct udp_request request = {data, o->size};
  struct tally t = {0, 0};
  double begin = now_s();
  double deadline = begin + o->seconds;
  int in_a_row = 0;
  while (!run_out(o, deadline, t.ops) && in_a_row < MAX_FAILURES_IN_A_ROW) {
    // The sequence number tells this datagram's echo from a late one.
    snprintf(data, sizeof data, "%09ld", t.ops + t.errors);
    data[9] = 'u';
    if (send(fd, data, (size_t)o->size, 0) == o->size && await_reply(fd, is_echo_of, &request)) {
      t.ops++;
      in_a_row = 0;
    } else {
      t.errors++;
      in_a_row++;
    }
  }
  close(fd);
  print_result(o, t, now_s() - begin, "");
}

// An A query for the name, with the given id and recursion desired.
static size_t dns_query(const char* name, uint16_t id, unsigned char* out, size_t room) {
  size_t n = 0;
  unsigned char header[12] = {id >> 8, id & 0xff, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(out, header, sizeof header);
  n = sizeof header;
  for (const char* label = name; *label;) {
    size_t length = strcspn(label, ".");
    if (length == 0 || length > 63 || n + length + 6 > room) {
      fprintf(stderr, "load: bad name %s\n", name);
      exit(2);
    }
    out[n++] = (unsigned char)length;
    memcpy(out + n, label, length);
    n += length;
    label += length + (label[length] == '.');
  }
  const unsigned char tail[5] = {0, 0, 1, 0, 1};  // root, type A, class IN
  memcpy(out + n, tail, sizeof tail);
  return n + sizeof tail;
}

static bool is_answer_to(const char* reply, ssize_t n, const void* arg) {
  const unsigned char* r = (const unsigned char*)reply;
  uint16_t id = *(const uint16_t*)arg;
  // The id, a response, no error, and at least one answer.
  return n >= 12 && r[0] == id >> 8 && r[1] == (id & 0xff) && (r[2] & 0x80) && (r[3] & 0x0f) == 0 &&
         (r[6] | r[7]) != 0;
}

// Queries one at a time: by default each from a fresh socket, as a stub resolver sends them, so
// each is a new flow from a new port; with --one-socket all from one.
static void dns_rate(const struct options* o) {
  unsigned char query[300];
  struct tally t = {0, 0};
  double begin = now_s();
  double deadline = begin + o->seconds;
  int in_a_row = 0;
  int fd = o->one_socket ? connected_socket(o, SOCK_DGRAM) : -1;
  if (o->one_socket && fd < 0) die("udp socket");
  srand((unsigned)getpid());
  while (!run_out(o, deadline, t.ops) && in_a_row < MAX_FAILURES_IN_A_ROW) {
    uint16_t id = (uint16_t)rand();
    size_t length = dns_query(o->name, id, query, sizeof query);
    if (!o->one_socket) fd = connected_socket(o, SOCK_DGRAM);
    bool answered = fd >= 0 && send(fd, query, length, 0) == (ssize_t)length &&
                    await_reply(fd, is_answer_to, &id);
    if (!o->one_socket && fd >= 0) close(fd);
    if (answered) {
      t.ops++;
      in_a_row = 0;
    } else {
      t.errors++;
      in_a_row++;
    }
  }
  if (o->one_socket) close(fd);
  print_result(o, t, now_s() - begin, "");
}

// Sends for the given time (or count of bytes), then one 'e' that ends the stream, and waits for
// the sink's count of what arrived before it: bytes still in a relay's buffers do not count until
// they are delivered. The end is in the data rather than a shutdown, so that a relay that closes
// both ways at the first end still gets measured.
static void stream(const struct options* o) {
  int fd = connected_socket(o, SOCK_STREAM);
  if (fd < 0) die("stream connect");
  static char chunk[1 << 16];
  memset(chunk, 's', sizeof chunk);
  long sent = 0;
  double begin = now_s();
  double deadline = begin + o->seconds;
  while (!run_out(o, deadline, sent)) {
    ssize_t n = send(fd, chunk, sizeof chunk, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  char reply[64] = "";
  ssize_t got = 0, n = send(fd, "e", 1, MSG_NOSIGNAL);
  while (n > 0 && !memchr(reply, '\n', (size_t)got) &&
         (n = recv(fd, reply + got, sizeof reply - 1 - (size_t)got, 0)) > 0) {
    got += n;
  }
  reply[got] = '\0';
  double elapsed = now_s() - begin;
  close(fd);
  long delivered = strtol(reply, NULL, 10);
  struct tally t = {delivered == sent ? 1 : 0, delivered == sent ? 0 : 1};
  char extra[128];
  snprintf(extra, sizeof extra, ", \"sent\": %ld, \"delivered\": %ld, \"gbit_s\": %.3f", sent,
           delivered, elapsed > 0 ? (double)delivered * 8 / elapsed / 1e9 : 0.0);
  print_result(o, t, elapsed, extra);
}

static int open_descriptors(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) die("/proc/self/fd");
  int count = 0;
  while (readdir(dir)) count++;
  closedir(dir);
  return count - 3;  // ".", ".." and the directory's own descriptor
}

// Opens /dev/null until the process holds that many descriptors, as a program with many files
// and sockets open does.
static void hold_descriptors(int wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)wanted + 64) {
    limit.rlim_cur = limit.rlim_max < (rlim_t)wanted + 64 ? limit.rlim_max : (rlim_t)wanted + 64;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (int held = open_descriptors(); held < wanted; held++) {
    if (open("/dev/null", O_RDONLY) < 0) die("open /dev/null");
  }
}

static double positive(const char* text) {
  char* end;
  double value = strtod(text, &end);
  if (*end || !(value > 0)) usage();
  return value;
}

static struct options parse(int argc, char** argv) {
  static const struct option long_options[] = {
      {"seconds", required_argument, NULL, 's'}, {"count", required_argument, NULL, 'c'},
      {"workers", required_argument, NULL, 'w'}, {"hold", required_argument, NULL, 'h'},
      {"size", required_argument, NULL, 'z'},    {"name", required_argument, NULL, 'n'},
      {"one-socket", no_argument, NULL, 'o'},    {NULL, 0, NULL, 0}};
  struct options o = {.seconds = 5, .count = 1000000, .workers = 1, .size = 64, .name = "web.lab"};
  int c;
  while ((c = getopt_long(argc, argv, "", long_options, NULL)) != -1) {
    switch (c) {
      case 's':
        o.seconds = positive(optarg);
        break;
      case 'c':
        o.count = (long)positive(optarg);
        break;
      case 'w':
        o.workers = (int)positive(optarg);
        break;
      case 'h':
        o.hold = (int)positive(optarg);
        break;
      case 'z':
        o.size = (int)positive(optarg);
        break;
      case 'n':
        o.name = optarg;
        break;
      case 'o':
        o.one_socket = true;
        break;
      default:
        usage();
    }
  }
  if (argc - optind != 3 || o.workers > MAX_WORKERS || o.size < 10 || o.size > 1024) usage();
  o.mode = argv[optind];
  o.target.sin_family = AF_INET;
  o.target.sin_port = htons((uint16_t)positive(argv[optind + 2]));
  if (inet_pton(AF_INET, argv[optind + 1], &o.target.sin_addr) != 1) usage();
  return o;
}

int main(int argc, char** argv) {
  struct options o = parse(argc, argv);
  if (o.hold > 0) hold_descriptors(o.hold);
  if (strcmp(o.mode, "tcp-rate") == 0) {
    tcp_rate(&o);
  } else if (strcmp(o.mode, "tcp-latency") == 0) {
    tcp_latency(&o);
  } else if (strcmp(o.mode, "udp-rate") == 0) {
    udp_rate(&o);
  } else if (strcmp(o.mode, "dns-rate") == 0) {
    dns_rate(&o);
  } else if (strcmp(o.mode, "stream") == 0) {
    stream(&o);
  } else if (strcmp(o.mode, "peer") == 0) {
    peer(&o);
  } else {
    usage();
  }
  return 0;
}
