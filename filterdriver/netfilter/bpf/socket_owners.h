// The processes the kernel recorded for sockets of the intercepted network namespace, by socket
// cookie, and the classifier that tells the queue rules which new flows the system's filters
// could select (see socket_owners.bpf.c). The recording program sits on the root of the cgroup v2
// hierarchy through links that go with this object, or with the process when it is killed.
#ifndef FILTERDRIVER_NETFILTER_BPF_SOCKET_OWNERS_H_
#define FILTERDRIVER_NETFILTER_BPF_SOCKET_OWNERS_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "filterdriver/netfilter/bpf/selection_maps.h"
#include "filterdriver/netfilter/network_namespace.h"

struct socket_owners_bpf;

namespace filterdriver::netfilter {

class SocketOwners {
 public:
  // Starts recording the sockets of `ns`, and marking with kExemptMark those that process
  // `exempt_process` (0: none) makes there from now on; checks that a socket this process
  // connects there is recorded with this process's id. Nothing, with the reason in `error`, when
  // the kernel cannot (no permission, too old, no cgroup v2 hierarchy, another process id
  // namespace).
  [[nodiscard]] static std::unique_ptr<SocketOwners> Attach(const NetworkNamespace& ns,
                                                            uint32_t exempt_process,
                                                            std::string* error);
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The process that connected the socket, or last sent a datagram on it to an address; 0 when
  // none was recorded.
  [[nodiscard]] uint32_t Find(uint64_t cookie) const;

  // A flow the queue rules queued lately: its socket, and the process recorded for it (0 when
  // none was) with its executable as the kernel knows it (0 when its name was not read).
  struct Flow {
    uint64_t cookie;
    uint32_t process;
    uint64_t executable;
  };
  // The flow of a packet from `source` to `destination`; nothing when the kernel has none.
  [[nodiscard]] std::optional<Flow> FindFlow(int protocol, const sockaddr* source,
                                             const sockaddr* destination) const;

  // The classifier program, for a queue rule to run (it holds the program from then on).
  [[nodiscard]] int ClassifierFd() const;
  // What the classifier reads; one writer at a time.
  SelectionMaps& selection() { return *selection_; }

 private:
  explicit SocketOwners(socket_owners_bpf* program) : program_(program) {}

  // Connects a UDP socket in `ns` (which sends nothing) and looks for it.
  bool CheckRecording(const NetworkNamespace& ns, std::string* error) const;

  socket_owners_bpf* const program_;
  std::unique_ptr<SelectionMaps> selection_;  // once loaded
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_BPF_SOCKET_OWNERS_H_
