// Which process holds a socket. Once started, it asks the kernel, which records the process of
// each socket that connects or sends to an address in the intercepted namespace. A socket the
// kernel did not record (made before the start, or the kernel could not record) is looked up by
// its inode in the processes' descriptor tables under /proc; a cache and the socket owner's uid
// keep that to one process's table in the usual case.
#ifndef FILTERDRIVER_NETFILTER_PROCESS_FINDER_H_
#define FILTERDRIVER_NETFILTER_PROCESS_FINDER_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "filterdriver/netfilter/bpf/socket_owners.h"
#include "filterdriver/netfilter/network_namespace.h"
#include "filterdriver/netfilter/socket_diag.h"

namespace filterdriver::netfilter {

// Not thread-safe: one owner thread calls it.
class ProcessFinder {
 public:
  enum class Source { kNone, kKernel, kProc };
  enum class Kernel { kAsk, kSkip };  // kSkip: /proc alone, as when the kernel cannot record
  struct Found {
    uint32_t process_id = 0;  // 0 when none was found
    Source source = Source::kNone;
  };

  explicit ProcessFinder(std::string proc = "/proc", Kernel kernel = Kernel::kAsk)
      : proc_(std::move(proc)), kernel_(kernel) {}

  // Has the kernel record the sockets of `ns` until Stop, and mark those that `exempt_process`
  // makes there (see SocketOwners), and says on standard error which look-up runs.
  void Start(const NetworkNamespace& ns, uint32_t exempt_process);
  void Stop();

  // A process holding the socket, and which look-up found it.
  [[nodiscard]] Found Find(const SocketId& socket);

  // What the kernel records, while started and the kernel records; null otherwise. Its calls may
  // come from any thread.
  SocketOwners* kernel() const { return recorded_.get(); }

 private:
  struct Holder {
    pid_t pid;
    int fd;
  };

  // The id of a process holding socket `inode`, which `uid` owns, from /proc; 0 when none.
  uint32_t FindInProc(uint64_t inode, uint32_t uid);
  // Reads one process's descriptors, remembering every socket seen; true if `inode` is one.
  bool Scan(pid_t pid, uint64_t inode);
  bool StillHolds(const Holder& holder, uint64_t inode) const;
  void Remember(pid_t pid);

  const std::string proc_;
  const Kernel kernel_;
  std::unique_ptr<SocketOwners> recorded_;        // while started and the kernel records
  std::unordered_map<uint64_t, Holder> holders_;  // socket inode -> where it was last seen
  std::deque<pid_t> recent_;                      // processes that opened sockets lately
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_PROCESS_FINDER_H_
