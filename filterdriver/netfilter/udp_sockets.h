// The UDP sockets the device has been told of, keyed by socket cookie, with the address the
// application sends from (where injected datagrams come from or go to).
#ifndef FILTERDRIVER_NETFILTER_UDP_SOCKETS_H_
#define FILTERDRIVER_NETFILTER_UDP_SOCKETS_H_

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace filterdriver::netfilter {

class UdpSockets {
 public:
  // Beyond this many sockets new ones are not presented (memory stays bounded).
  static constexpr size_t kMaxSockets = 16384;

  // The endpoint id of the socket, refreshing the address it sends from.
  [[nodiscard]] std::optional<uint64_t> Find(uint64_t cookie, const sockaddr_storage& local);
  [[nodiscard]] bool Full() const;
  void Add(uint64_t cookie, uint64_t id, const sockaddr_storage& local);
  // The address the socket of endpoint `id` last sent from.
  [[nodiscard]] std::optional<sockaddr_storage> Local(uint64_t id) const;
  // What has been added so far, to be taken before a listing of the live sockets begins.
  [[nodiscard]] uint64_t Added() const;
  // Forgets the sockets whose cookie is not in `alive` and returns their endpoint ids. Only the
  // sockets among the first `listed` additions are judged: one added while the listing was
  // being made may be missing from it and still be open.
  [[nodiscard]] std::vector<uint64_t> RemoveClosed(const std::unordered_set<uint64_t>& alive,
                                                   uint64_t listed);
  [[nodiscard]] bool Empty() const;
  void Clear();

 private:
  struct Socket {
    uint64_t id;
    sockaddr_storage local;
    uint64_t addition;  // its place among the additions, from 1
  };

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Socket> by_cookie_;  // guarded by mutex_
  std::map<uint64_t, uint64_t> cookie_of_id_;       // guarded by mutex_
  uint64_t added_ = 0;                              // guarded by mutex_
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_UDP_SOCKETS_H_
