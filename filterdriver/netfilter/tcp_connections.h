// The TCP connections presented to the device: the queued SYNs that wait for the system's
// answer, and what is known of each connection afterwards.
#ifndef FILTERDRIVER_NETFILTER_TCP_CONNECTIONS_H_
#define FILTERDRIVER_NETFILTER_TCP_CONNECTIONS_H_

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filterdriver/netfilter/packet.h"

namespace filterdriver::netfilter {

class TcpConnections {
 public:
  // SYNs held at once; beyond this new connections go ahead unseen (the kernel queue is bounded
  // too, and a stuck device must not stall the namespace).
  static constexpr size_t kMaxPending = 4096;
  // Connections remembered after their answer (local address, closing); the oldest go first.
  static constexpr size_t kMaxKnown = 16384;
  // Answers that came before the connection was filed.
  static constexpr size_t kMaxEarly = 1024;

  struct Answer {
    bool refuse;
    sockaddr_storage remote;
    bool keep;
  };

  // A SYN of a connection already presented (the application retransmitted it before the
  // answer reached it): held with the first one, or its decision when answered. A SYN with
  // another initial sequence number opens a new connection on the same two ends (a port reused
  // after TIME_WAIT): it is new.
  enum class Seen { kNew, kHeld, kDecided };
  [[nodiscard]] Seen Retransmitted(const Packet& syn, uint32_t packet_id, uint32_t* decision);
  [[nodiscard]] bool Full() const;

  // Files a presented connection whose SYN `packet_id` now waits; an answer that came early is
  // handed back for the caller to apply.
  [[nodiscard]] std::optional<Answer> File(uint64_t id, const Packet& syn, uint32_t packet_id);
  // Keeps an answer for a connection not filed yet; false when it has been filed meanwhile.
  [[nodiscard]] bool KeepEarly(uint64_t id, const Answer& answer);

  // The requested destination of a connection still waiting.
  [[nodiscard]] std::optional<sockaddr_storage> PendingRemote(uint64_t id) const;
  // Records the decision and returns the held SYNs to release with it.
  [[nodiscard]] std::vector<uint32_t> Decide(uint64_t id, uint32_t decision);

  // The connection's addresses as the application's socket sees them.
  [[nodiscard]] std::optional<std::pair<sockaddr_storage, sockaddr_storage>> Endpoints(
      uint64_t id) const;
  void Forget(uint64_t id);

  // Forgets everything; returns every held SYN.
  [[nodiscard]] std::vector<uint32_t> Clear();

 private:
  struct Connection {
    sockaddr_storage local;
    sockaddr_storage remote;
    uint32_t initial_sequence;
    std::vector<uint32_t> held;  // empty once decided
    bool decided;
    uint32_t decision;
  };

  void ForgetLocked(uint64_t id);

  mutable std::mutex mutex_;
  std::map<uint64_t, Connection> connections_;  // guarded by mutex_; ids rise with age
  std::map<std::string, uint64_t> by_flow_;     // guarded by mutex_
  std::map<uint64_t, Answer> early_;            // guarded by mutex_
  size_t pending_ = 0;                          // guarded by mutex_
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_TCP_CONNECTIONS_H_
