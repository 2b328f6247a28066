// The seam between the stand-in driver's device side and what produces the traffic it filters:
// a scripted backend that plays applications in tests, or the netfilter backend that intercepts
// the real traffic of a network namespace. Addresses are the platform's own sockaddr (AF_INET,
// AF_INET6); the device side converts to and from the wire's families.
#ifndef FILTERDRIVER_BACKEND_H_
#define FILTERDRIVER_BACKEND_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace filterdriver {

// What the device side decides for a new flow from the rules: nothing matched or the matching
// rule has flags 0 (the flow passes unseen), or the flags of the first matching rule.
struct RuleMatch {
  bool present;    // false: let it pass unseen
  uint32_t flags;  // the rule's filtering flags when present
};

// A new outgoing TCP connection or UDP socket, as a backend sees it.
struct Flow {
  uint32_t process_id;
  sockaddr_storage local;
  sockaddr_storage remote;
};

// The device side, as the backend calls it. Calls may come from any backend thread.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;

  // The flags of the first rule matching `protocol` (6 or 17) towards `remote`.
  virtual RuleMatch MatchRule(int protocol, const sockaddr* remote) = 0;

  // A connection that a rule with the connect-request flag selected: the device reports it to
  // the system and later answers with Backend::CompleteConnect for the returned id.
  virtual uint64_t OnTcpConnectRequest(const Flow& flow) = 0;

  // A UDP socket's first datagram that a presenting rule selected: the device reports the
  // socket (once) and returns its endpoint id.
  virtual uint64_t OnUdpSocket(uint32_t process_id, const sockaddr_storage& local) = 0;
  // The socket was closed.
  virtual void OnUdpClosed(uint64_t id) = 0;
  // A datagram of a presented socket: outgoing (held; the system decides) or arriving.
  virtual void OnUdpDatagram(uint64_t id, bool outgoing, const sockaddr* remote,
                             const uint8_t* data, size_t len) = 0;
};

// What the device side asks of a backend. Calls come from the device's threads.
class Backend {
 public:
  virtual ~Backend() = default;

  // Starts presenting traffic to `events` (which outlives the backend's run); never presents
  // the traffic of `opener_process_id`. False when the backend cannot start.
  virtual bool Start(BackendEvents* events, uint32_t opener_process_id) = 0;
  // Stops presenting; flows still waiting for a verdict are let through unchanged.
  virtual void Stop() = 0;

  // The system's answer to a connect request: refused, or let go to `remote` (the requested
  // address, or the one the system re-aimed it at).
  virtual void CompleteConnect(uint64_t id, bool refuse, const sockaddr* remote) = 0;
  // The connection's local address as the application sees it.
  virtual std::optional<sockaddr_storage> TcpLocalAddress(uint64_t id) = 0;
  virtual void CloseTcp(uint64_t id) = 0;

  // A datagram that the system injects: sent as the socket's own towards `remote`, or
  // delivered to the socket as coming from `remote`. False when it could not be.
  virtual bool InjectUdpSend(uint64_t id, const sockaddr* remote, const uint8_t* data,
                             size_t len) = 0;
  virtual bool InjectUdpReceive(uint64_t id, const sockaddr* remote, const uint8_t* data,
                                size_t len) = 0;

  // The executable path of a process ("/usr/bin/curl"), if it is known.
  virtual std::optional<std::string> ImagePath(uint32_t process_id) = 0;
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_BACKEND_H_
