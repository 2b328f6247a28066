#include "filterdriver/netfilter/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace filterdriver::netfilter {
namespace {

constexpr char kThreadNamespace[] = "/proc/thread-self/ns/net";

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string InterceptionRefusal() {
  const char* allow = getenv(kAllowInitialNamespace);
  if (allow != nullptr && strcmp(allow, "1") == 0) return {};
  struct stat own, initial;
  if (stat(kThreadNamespace, &own) != 0 || stat("/proc/1/ns/net", &initial) != 0) {
    return std::string("cannot tell this network namespace from the machine's own (") +
           strerror(errno) + "); set " + kAllowInitialNamespace + "=1 to intercept it anyway";
  }
  if (!SameFile(own, initial)) return {};
  return std::string(
             "refusing to intercept the machine's initial network namespace: every connection "
             "of the machine would pass through this program. Run it in a network namespace "
             "(ip netns exec), or set ") +
         kAllowInitialNamespace + "=1 to accept that risk";
}

NetworkNamespace::NetworkNamespace() : fd_(open(kThreadNamespace, O_RDONLY | O_CLOEXEC)) {}

NetworkNamespace::~NetworkNamespace() {
  if (fd_ >= 0) close(fd_);
}

NetworkNamespace::Enter::Enter(const NetworkNamespace& ns) {
  struct stat target, current;
  if (ns.fd() < 0 || fstat(ns.fd(), &target) != 0 || stat(kThreadNamespace, &current) != 0 ||
      SameFile(target, current)) {
    return;
  }
  previous_ = open(kThreadNamespace, O_RDONLY | O_CLOEXEC);
  if (previous_ >= 0 && setns(ns.fd(), CLONE_NEWNET) != 0) {
    close(previous_);
    previous_ = -1;
  }
}

NetworkNamespace::Enter::~Enter() {
  if (previous_ < 0) return;
  (void)setns(previous_, CLONE_NEWNET);
  close(previous_);
}

}  // namespace filterdriver::netfilter
