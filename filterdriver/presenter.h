// The backend's events: what the applications do, matched against the rules and turned into
// records for the system (connect requests, a kept connection's bytes and state, UDP sockets and
// their datagrams).
#ifndef FILTERDRIVER_PRESENTER_H_
#define FILTERDRIVER_PRESENTER_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "filterdriver/backend.h"
#include "filterdriver/device_state.h"

namespace filterdriver {

class Presenter final : public BackendEvents {
 public:
  // `state` outlives the presenter.
  explicit Presenter(DeviceState& state);
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  uint64_t OnTcpConnectRequest(const Flow& flow) override;
  void OnTcpEstablished(uint64_t id, const sockaddr_storage& local) override;
  bool OnTcpData(uint64_t id, bool outgoing, const uint8_t* data, size_t len) override;
  void OnTcpCanInject(uint64_t id, bool outgoing) override;
  void OnTcpClosed(uint64_t id) override;
  uint64_t OnUdpSocket(uint32_t process_id, const sockaddr_storage& local) override;
  void OnUdpClosed(uint64_t id) override;
  void OnUdpConnect(uint64_t id, const sockaddr* remote) override;
  bool OnUdpDatagram(uint64_t id, bool outgoing, const sockaddr* remote, const uint8_t* data,
                     size_t len) override;

 private:
  DeviceState& state_;
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_PRESENTER_H_
