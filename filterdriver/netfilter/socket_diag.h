// The kernel's socket tables of the caller's network namespace, through sock_diag: which socket
// a packet belongs to, which UDP sockets still exist, and closing a TCP connection.
#ifndef FILTERDRIVER_NETFILTER_SOCKET_DIAG_H_
#define FILTERDRIVER_NETFILTER_SOCKET_DIAG_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

struct mnl_socket;

namespace filterdriver::netfilter {

struct SocketId {
  uint64_t inode;
  uint32_t uid;
  uint64_t cookie;  // the kernel's name for the socket, unique until the machine restarts
};

class SocketDiag {
 public:
  // Nothing when the netlink socket cannot be opened.
  [[nodiscard]] static std::unique_ptr<SocketDiag> Open();
  ~SocketDiag();
  SocketDiag(const SocketDiag&) = delete;
  SocketDiag& operator=(const SocketDiag&) = delete;

  // The socket that sends from `local` to `remote` (an exact look-up, no table dump). UDP
  // sockets bound to a wildcard address or not connected are found too.
  [[nodiscard]] std::optional<SocketId> Find(int protocol, const sockaddr* local,
                                             const sockaddr* remote);
  // The cookies of every UDP socket, IPv4 and IPv6; nothing when the dump failed.
  [[nodiscard]] std::optional<std::unordered_set<uint64_t>> UdpCookies();
  // Aborts the TCP connection from `local` to `remote`; false when the kernel cannot.
  bool DestroyTcp(const sockaddr* local, const sockaddr* remote);

 private:
  explicit SocketDiag(mnl_socket* nl) : nl_(nl) {}

  std::mutex mutex_;  // one request on the socket at a time
  mnl_socket* nl_;
  uint32_t seq_ = 0;  // guarded by mutex_
  uint32_t port_id_ = 0;
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_SOCKET_DIAG_H_
