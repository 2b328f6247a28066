// The kernel's connection tracking, as the system needs it: where a connection that NAT re-aimed
// at a local listener was really going, and forgetting the tracked connections a program marked.
#ifndef PLATFORM_CONNECTION_TRACKING_H_
#define PLATFORM_CONNECTION_TRACKING_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>

struct mnl_socket;

namespace platform {

// A connection's two ends as the application that opened it sees them.
struct ConnectionOrigin {
  sockaddr_storage local;
  sockaddr_storage remote;
};

// A netlink socket to the kernel's connection tracking, kept open for the look-ups of one
// thread at a time, in the network namespace of the thread that opened it.
class TrackedConnections {
 public:
  // Null when the kernel's connection tracking cannot be asked.
  [[nodiscard]] static std::unique_ptr<TrackedConnections> Open();
  ~TrackedConnections();
  TrackedConnections(const TrackedConnections&) = delete;
  TrackedConnections& operator=(const TrackedConnections&) = delete;

  // The origin of a TCP connection that the listener at `listener` accepted from `peer`, when the
  // kernel tracks it as translated; nothing when it does not (the connection was not re-aimed or
  // connection tracking is absent). The peer's port may differ from the application's: NAT gives
  // a connection another source port when its own would clash with another connection's at the
  // listener. One request and its answer; never waits for an answer that is not there.
  [[nodiscard]] std::optional<ConnectionOrigin> OriginOfAccepted(const sockaddr* listener,
                                                                 const sockaddr* peer);

 private:
  explicit TrackedConnections(mnl_socket* socket) : socket_(socket) {}

  mnl_socket* socket_;
  uint32_t sequence_ = 0;
};

// Forgets every tracked connection, of both families, whose mark has `mark` under `mask`, with
// the NAT mappings they carry; their packets are tracked afresh from the next one. 0, or a
// negative errno. In the calling thread's network namespace.
[[nodiscard]] int ForgetTrackedConnections(uint32_t mark, uint32_t mask);

}  // namespace platform

#endif  // PLATFORM_CONNECTION_TRACKING_H_
