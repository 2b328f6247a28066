// Which process holds a socket, by the socket's inode. The kernel has no reverse index, so this
// reads the processes' descriptor tables under /proc; a cache and the socket owner's uid keep
// that to one process's table in the usual case.
#ifndef FILTERDRIVER_NETFILTER_PROCESS_FINDER_H_
#define FILTERDRIVER_NETFILTER_PROCESS_FINDER_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace filterdriver::netfilter {

// Not thread-safe: one owner thread calls it.
class ProcessFinder {
 public:
  explicit ProcessFinder(std::string proc = "/proc") : proc_(std::move(proc)) {}

  // The id of a process holding socket `inode`, which `uid` owns; 0 when none is found.
  [[nodiscard]] uint32_t Find(uint64_t inode, uint32_t uid);

 private:
  struct Holder {
    pid_t pid;
    int fd;
  };

  // Reads one process's descriptors, remembering every socket seen; true if `inode` is one.
  bool Scan(pid_t pid, uint64_t inode);
  bool StillHolds(const Holder& holder, uint64_t inode) const;
  void Remember(pid_t pid);

  const std::string proc_;
  std::unordered_map<uint64_t, Holder> holders_;  // socket inode -> where it was last seen
  std::deque<pid_t> recent_;                      // processes that opened sockets lately
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_PROCESS_FINDER_H_
