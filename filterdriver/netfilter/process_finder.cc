/*
 * Finds the process that holds a socket: through SocketOwners in the kernel when Start could
 * attach it, keyed by the socket cookie, or else by scanning /proc for a file descriptor that
 * links to the socket's inode. The scan keeps two caches: holders_, from every socket inode seen
 * to the pid and descriptor that held it, and recent_, the pids found last, tried first. Start
 * must run before Find for kernel attribution; Stop drops it, leaving only the scan.
 */
#include "filterdriver/netfilter/process_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filterdriver/netfilter/log.h"

namespace filterdriver::netfilter {
namespace {

constexpr size_t kMaxHolders = 65536;  // bounds the cache; it is rebuilt when full
constexpr size_t kRecent = 8;

// "socket:[12345]" -> 12345; 0 for any other link.
uint64_t SocketInode(const char* link, ssize_t len) {
  constexpr char kPrefix[] = "socket:[";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  // A link no longer than the prefix, or not starting with it, is no socket; strtoull stops at the
  // closing bracket.
  if (len <= static_cast<ssize_t>(kPrefixLen) || memcmp(link, kPrefix, kPrefixLen) != 0) return 0;
  return strtoull(link + kPrefixLen, nullptr, 10);
}

}  // namespace

void ProcessFinder::Start(const NetworkNamespace& ns, uint32_t exempt_process) {
  std::string reason = "the kernel was not asked";
  // The kernel is asked only when kernel_ says so; on failure reason is filled in and the /proc
  // scan is used instead.
  if (kernel_ == Kernel::kAsk) recorded_ = SocketOwners::Attach(ns, exempt_process, &reason);
  if (recorded_ != nullptr) {
    LogNote("processes are attributed in the kernel");
  } else {
    LogNote("processes are attributed by scanning /proc: " + reason);
  }
}

void ProcessFinder::Stop() {
  recorded_.reset();
}

ProcessFinder::Found ProcessFinder::Find(const SocketId& socket) {
  if (recorded_ != nullptr) {
    // A cookie the kernel has no record of gives 0, and the /proc scan is tried next.
    if (uint32_t process = recorded_->Find(socket.cookie); process != 0) {
      return {process, Source::kKernel};
    }
  }
  const uint32_t process = FindInProc(socket.inode, socket.uid);
  return {process, process != 0 ? Source::kProc : Source::kNone};
}

uint32_t ProcessFinder::FindInProc(uint64_t inode, uint32_t uid) {
  if (inode == 0) return 0;
  // A cached holder is rechecked against its descriptor, since the process may have closed or
  // replaced that descriptor since it was seen.
  if (auto it = holders_.find(inode); it != holders_.end()) {
    if (StillHolds(it->second, inode)) {
      Remember(it->second.pid);
      return static_cast<uint32_t>(it->second.pid);
    }
    holders_.erase(it);
  }
  // A process that opened a socket lately is the likeliest to open the next one.
  std::deque<pid_t> recent = recent_;
  for (pid_t pid : recent) {
    if (Scan(pid, inode)) return static_cast<uint32_t>(pid);
  }
  DIR* dir = opendir(proc_.c_str());
  if (dir == nullptr) return 0;
  uint32_t found = 0;
  while (dirent* entry = readdir(dir)) {
    char* end;
    long pid = strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // Pids already scanned from recent are not scanned twice.
    if (std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;
    // The socket's owner runs the process, unless the kernel shows the process as root's
    // (a process that is not dumpable).
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;
    if (st.st_uid != uid && st.st_uid != 0) continue;
    if (Scan(static_cast<pid_t>(pid), inode)) {
      found = static_cast<uint32_t>(pid);
      break;
    }
  }
  closedir(dir);
  return found;
}

bool ProcessFinder::Scan(pid_t pid, uint64_t inode) {
  char path[64];
  snprintf(path, sizeof path, "%s/%d/fd", proc_.c_str(), pid);
  int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    // A pid whose fd directory cannot be opened is dropped from recent_ so it is not tried first
    // again.
    recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
    return false;
  }
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return false;
  }
  // Cleared whole rather than evicted, before this scan adds entries, so the map stays near
  // kMaxHolders plus one process's sockets.
  if (holders_.size() >= kMaxHolders) holders_.clear();
  bool found = false;
  // Reads the whole directory even after a match, so every socket of this process lands in
  // holders_ and later lookups for them skip the scan.
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char link[64];
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    uint64_t seen = SocketInode(link, n);
    if (seen == 0) continue;
    // The descriptor number is the entry's name, kept so StillHolds can recheck just that one
    // link.
    holders_[seen] = {pid, atoi(entry->d_name)};
    if (seen == inode) found = true;
  }
  closedir(dir);
  if (found) Remember(pid);
  return found;
}

bool ProcessFinder::StillHolds(const Holder& holder, uint64_t inode) const {
  char path[96];
  snprintf(path, sizeof path, "%s/%d/fd/%d", proc_.c_str(), holder.pid, holder.fd);
  char link[64];
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return SocketInode(link, n) == inode;
}

void ProcessFinder::Remember(pid_t pid) {
  auto it = std::find(recent_.begin(), recent_.end(), pid);
  // A pid already first stays put. Otherwise it moves to the front, and with eight remembered a
  // new pid pushes out the oldest.
  if (it == recent_.begin() && it != recent_.end()) return;
  if (it != recent_.end()) recent_.erase(it);
  recent_.push_front(pid);
  if (recent_.size() > kRecent) recent_.pop_back();
}

}  // namespace filterdriver::netfilter
