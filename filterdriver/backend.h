// The seam between the stand-in driver's device side and what produces the traffic it filters:
// the scripted backend of the tests (tests/support/), which plays applications, or the netfilter
// backend that intercepts the real traffic of a network namespace. Addresses are the platform's
// own sockaddr (AF_INET, AF_INET6); the device side converts to and from the wire's families. The
// device side matches the rules and never presents the traffic of the process that opened the
// device.
#ifndef FILTERDRIVER_BACKEND_H_
#define FILTERDRIVER_BACKEND_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "filterdriver/selection.h"

namespace filterdriver {

// A new outgoing TCP connection, as a backend sees it before it is connected.
struct Flow {
  uint32_t process_id;
  sockaddr_storage local;  // the port the connection will leave from
  sockaddr_storage remote;
};

// The device side, as the backend calls it. Calls may come from any backend thread and may be
// made with the backend's own locks held: the device never calls the backend from inside them,
// nor while it holds a lock that they take.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;

  // Its endpoint id when a rule presents the connection as a connect request: the device reports
  // it and later answers with Backend::CompleteConnect for that id. 0: let it go, unchanged.
  virtual uint64_t OnTcpConnectRequest(const Flow& flow) = 0;

  // A connection let go with `keep` is connected from `local`, and its data now passes through
  // the system: OnTcpData and Backend::InjectTcp carry it.
  virtual void OnTcpEstablished(uint64_t id, const sockaddr_storage& local) = 0;
  // Bytes of a kept connection, sent by the application (outgoing) or arrived for it; `len` 0:
  // that direction ended. The device always takes them; false asks the backend to stop reading
  // the connection until Backend::PauseTcp(id, false).
  virtual bool OnTcpData(uint64_t id, bool outgoing, const uint8_t* data, size_t len) = 0;
  // Injected bytes of that direction that Backend::InjectTcp refused can now be taken.
  virtual void OnTcpCanInject(uint64_t id, bool outgoing) = 0;
  // The kept connection ended (both directions done, reset, or it never connected).
  virtual void OnTcpClosed(uint64_t id) = 0;

  // A new UDP socket: the id for the calls below, 0 when there is no session (then every datagram
  // of it passes unchanged). Nothing is reported until a rule presents one of its datagrams.
  virtual uint64_t OnUdpSocket(uint32_t process_id, const sockaddr_storage& local) = 0;
  virtual void OnUdpClosed(uint64_t id) = 0;
  // The socket was connected to `remote`.
  virtual void OnUdpConnect(uint64_t id, const sockaddr* remote) = 0;
  // A datagram of the socket, leaving towards or arriving from `remote`. True: the device took it
  // and the system decides (InjectUdpSend / InjectUdpReceive bring it back); false: pass it on.
  virtual bool OnUdpDatagram(uint64_t id, bool outgoing, const sockaddr* remote,
                             const uint8_t* data, size_t len) = 0;
};

// What the device side asks of a backend. Calls come from the device's threads.
class Backend {
 public:
  virtual ~Backend() = default;

  // Starts presenting traffic to `events` (which outlives the backend's run) for the process
  // `opener_process_id` that opened the device. False when the backend cannot start.
  virtual bool Start(BackendEvents* events, uint32_t opener_process_id) = 0;
  // Stops presenting: ids given out so far are void, and connections still waiting for an
  // answer go ahead unchanged. No call into `events` is made after Stop returns.
  virtual void Stop() = 0;

  // The system's answer to a connect request: refused (the application's connect fails as
  // refused), or let go to `remote` (the requested address or the one the system re-aimed it at).
  // `keep`: the system keeps the connection as an endpoint, so CloseTcp may follow.
  virtual void CompleteConnect(uint64_t id, bool refuse, const sockaddr* remote, bool keep) = 0;
  // Resets a connection that was let go with `keep`.
  virtual void CloseTcp(uint64_t id) = 0;
  // Bytes the system injects into a kept connection: towards the remote end (outgoing) or
  // towards the application; `len` 0 ends that direction. False: not now (the backend's buffer
  // for it is full, OnTcpCanInject follows) or not at all (unknown or ended).
  virtual bool InjectTcp(uint64_t id, bool outgoing, const uint8_t* data, size_t len) = 0;
  // Stops or resumes reading a kept connection's data.
  virtual void PauseTcp(uint64_t id, bool paused) = 0;

  // A datagram that the system injects: sent as the socket's own towards `remote`, or delivered
  // to the socket as coming from `remote`. False when it could not be.
  virtual bool InjectUdpSend(uint64_t id, const sockaddr* remote, const uint8_t* data,
                             size_t len) = 0;
  virtual bool InjectUdpReceive(uint64_t id, const sockaddr* remote, const uint8_t* data,
                                size_t len) = 0;

  // The executable path of a process ("/usr/bin/curl"), if it is known.
  virtual std::optional<std::string> ImagePath(uint32_t process_id) = 0;

  // A backend whose traffic arrives on a descriptor may have it served by the thread that waits
  // for the device's records, which then needs no other thread to wake it: the descriptor (-1:
  // none), and the work to do on that thread when it is readable (see platform::DeviceRequest::
  // Offer). Serve may call into the events.
  virtual int ServedDescriptor() { return -1; }
  virtual void Serve() {}
  // Whether such a reader waits now. The backend's own thread serves only while none does.
  virtual void SetReaderWaiting(bool /*waiting*/) {}

  // The flows that the system's filters could select changed as `update` says: a backend that
  // can decide in its kernel side lets every other flow pass unpresented. Calls come one at a
  // time, in order, and may come while the backend is not started (they are then void); a
  // backend that cannot decide presents every flow.
  virtual void Select(const Selection& /*selection*/, const Selection::Update& /*update*/) {}
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_BACKEND_H_
