#include "filterdriver/netfilter/network_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace filterdriver::netfilter {
namespace {

constexpr char kThreadNamespace[] = "/proc/thread-self/ns/net";
// Recent kernels give the initial network namespace this fixed inode number.
constexpr ino_t kInitialNamespaceInode = 0xeffffff9;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `own` is a namespace that "ip netns add" made (it is bind-mounted under /run/netns).
bool IsNamedNamespace(const struct stat& own) {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) return false;
  bool named = false;
  while (dirent* entry = readdir(dir)) {
    struct stat st;
    if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
        SameFile(st, own)) {
      named = true;
      break;
    }
  }
  closedir(dir);
  return named;
}

// Whether the namespace is the initial one: that of process 1 where it can be read (a
// container's own namespace counts as the machine's there), else the kernel's fixed inode.
// A namespace that cannot be told apart is taken for the initial one unless it is a named one.
bool IsInitial(const struct stat& own) {
  struct stat initial;
  if (stat("/proc/1/ns/net", &initial) == 0) return SameFile(own, initial);
  if (own.st_ino == kInitialNamespaceInode) return true;
  return !IsNamedNamespace(own);
}

}  // namespace

std::string InterceptionRefusal() {
  const char* allow = getenv(kAllowInitialNamespace);
  if (allow != nullptr && strcmp(allow, "1") == 0) return {};
  struct stat own;
  if (stat(kThreadNamespace, &own) != 0) {
    return std::string("cannot read this thread's network namespace (") + strerror(errno) +
           "); set " + kAllowInitialNamespace + "=1 to intercept it anyway";
  }
  if (!IsInitial(own)) return {};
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
