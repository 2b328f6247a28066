/*
 * Runs a forked child that makes one socket per request and sends back that socket's local
 * address. The constructor creates two close-on-exec pipes and forks. The child closes every other
 * descriptor, pads its table with /dev/null, then reads fixed-size Request records and writes one
 * Answer for each. MakeSocket writes one request and waits up to kAnswerTimeoutMs for its answer,
 * so requests are handled strictly one at a time. The child keeps only its latest socket.
 */
#include "tests/filterdriver/netfilter/socket_child.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace testing_support {
namespace {

constexpr int kAnswerTimeoutMs = 5000;

struct Request {
  int type;
  SocketChild::Use use;
  sockaddr_storage remote;
};

struct Answer {
  bool ok;
  sockaddr_storage local;
};

socklen_t Len(const sockaddr_storage& s) {
  // Every family other than AF_INET6 gets the IPv4 length, so a remote address must be IPv4 or
  // IPv6.
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Closes every descriptor above the standard ones but `a` and `b`.
void CloseAllBut(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  // Empty ranges are skipped: with the pipes at 3 and 4, the first two calls do nothing and only 5
  // upward is closed.
  if (low > 3) close_range(3, low - 1, 0);
  if (high > low + 1) close_range(low + 1, high - 1, 0);
  close_range(high + 1, UINT_MAX, 0);
}

int MakeAndUse(const Request& q) {
  int fd = socket(q.remote.ss_family, q.type, 0);
  if (fd < 0) return -1;
  const auto* remote = reinterpret_cast<const sockaddr*>(&q.remote);
  const char byte = 'x';
  bool used = false;
  switch (q.use) {
    case SocketChild::Use::kConnect:
      used = connect(fd, remote, Len(q.remote)) == 0;
      break;
    case SocketChild::Use::kConnectAndSend:
      used = connect(fd, remote, Len(q.remote)) == 0 && send(fd, &byte, 1, 0) == 1;
      break;
    case SocketChild::Use::kSendTo:
      used = sendto(fd, &byte, 1, 0, remote, Len(q.remote)) == 1;
      break;
  }
  if (!used) {
    close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void Serve(int requests, int answers, int descriptors) {
  CloseAllBut(requests, answers);
  // This opens descriptors minus 6 fillers; with the pipes at 3 and 4 and descriptors 8, fillers
  // take 5 and 6 and the socket lands at 7.
  for (int held = 5; held < descriptors - 1; ++held) {
    if (open("/dev/null", O_RDONLY) < 0) _exit(2);
  }
  int socket_fd = -1;
  Request q;
  while (read(requests, &q, sizeof q) == sizeof q) {
    // Closing the old socket first keeps the count at `descriptors`.
    if (socket_fd >= 0) close(socket_fd);
    socket_fd = MakeAndUse(q);
    Answer a{socket_fd >= 0, {}};
    socklen_t len = sizeof a.local;
    if (a.ok) getsockname(socket_fd, reinterpret_cast<sockaddr*>(&a.local), &len);
    // A failed or short write ends the loop and the child.
    if (write(answers, &a, sizeof a) != sizeof a) break;
  }
  _exit(0);
}

}  // namespace

SocketChild::SocketChild(int descriptors) {
  int requests[2];
  int answers[2];
  if (pipe2(requests, O_CLOEXEC) != 0) return;
  if (pipe2(answers, O_CLOEXEC) != 0) {
    close(requests[0]);
    close(requests[1]);
    return;
  }
  pid_ = fork();
  // Serve never returns; if fork fails, pid_ stays negative and MakeSocket refuses every request.
  if (pid_ == 0) Serve(requests[0], answers[1], descriptors);
  close(requests[0]);
  close(answers[1]);
  request_ = requests[1];
  answer_ = answers[0];
}

SocketChild::~SocketChild() {
  close(request_);
  close(answer_);
  // Killed rather than asked, in case it is stuck in a call.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<sockaddr_storage> SocketChild::MakeSocket(int type, Use use,
                                                        const sockaddr_storage& remote) {
  if (pid_ <= 0) return std::nullopt;
  Request q{type, use, remote};
  if (write(request_, &q, sizeof q) != sizeof q) return std::nullopt;
  pollfd p{answer_, POLLIN, 0};
  Answer a;
  if (poll(&p, 1, kAnswerTimeoutMs) != 1 || read(answer_, &a, sizeof a) != sizeof a || !a.ok) {
    return std::nullopt;
  }
  return a.local;
}

}  // namespace testing_support
