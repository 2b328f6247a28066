// The stand-in network-filter driver's device: the other side of the user-mode driver
// interface. It hands out the two shared buffers, passes records both ways through them, keeps
// the rules and the endpoints, and turns the system's answers into calls on its backend.
#ifndef FILTERDRIVER_DRIVER_H_
#define FILTERDRIVER_DRIVER_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "driver/protocol.h"
#include "filterdriver/backend.h"
#include "filterdriver/rules.h"
#include "filterdriver/selection.h"
#include "platform/device.h"

namespace filterdriver {

// The in-buffer takes many records per read; the out-buffer one record at a time, the largest
// being a UDP datagram of the greatest size with its header and some ancillary data.
inline constexpr size_t kInBufferSize = 1 << 20;
inline constexpr size_t kMaxUdpOptions = 1024;
inline constexpr size_t kOutBufferSize = sizeof(nfapi::RecordHeader) +
                                         nfapi::kUdpDatagramHeaderSize + kMaxUdpOptions +
                                         nfapi::kUdpDatagramMax;
// Records waiting for the system, held datagrams of suspended sockets included. Beyond this,
// new connections pass unseen, new datagrams are dropped and kept connections are paused, so a
// stalled system cannot make the driver grow without end.
inline constexpr size_t kMaxQueuedBytes = 32 << 20;

class Driver final : public platform::Device, public BackendEvents {
 public:
  explicit Driver(std::unique_ptr<Backend> backend, size_t max_queued_bytes = kMaxQueuedBytes);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // platform::Device
  void OnOpen(uint32_t opener_process_id) override;
  void OnClose() override;
  void OnRequest(std::shared_ptr<platform::DeviceRequest> request) override;
  void OnCancel(const std::shared_ptr<platform::DeviceRequest>& request) override;

  // BackendEvents
  uint64_t OnTcpConnectRequest(const Flow& flow) override;
  uint64_t OnUdpSocket(uint32_t process_id, const sockaddr_storage& local) override;
  void OnTcpEstablished(uint64_t id, const sockaddr_storage& local) override;
  bool OnTcpData(uint64_t id, bool outgoing, const uint8_t* data, size_t len) override;
  void OnTcpCanInject(uint64_t id, bool outgoing) override;
  void OnTcpClosed(uint64_t id) override;
  void OnUdpClosed(uint64_t id) override;
  void OnUdpConnect(uint64_t id, const sockaddr* remote) override;
  bool OnUdpDatagram(uint64_t id, bool outgoing, const sockaddr* remote, const uint8_t* data,
                     size_t len) override;

  // Asks the system to echo a record: its id, or 0 when no session is open or too many echoes
  // are unanswered.
  uint64_t SendEcho();
  uint64_t echoes_answered() const;

 private:
  struct TcpEndpoint {
    Flow flow;              // the remote is where the answer sent it
    uint32_t flags = 0;     // as the system answered
    bool answered = false;  // let go with `keep`
    bool established = false;
    bool suspended = false;      // by the system
    bool device_paused = false;  // by this device, while its queue is full
  };
  struct UdpEndpoint {
    uint32_t process_id;
    sockaddr_storage local;
    bool opener = false;    // the opener's own socket: never presented
    bool reported = false;  // its creation record was sent
    bool suspended = false;
    std::deque<std::vector<uint8_t>> held;  // presented while suspended
  };

  bool Started() const;
  void HandleRead(std::shared_ptr<platform::DeviceRequest> request);
  void HandleWrite(platform::DeviceRequest& request);
  void HandleControl(platform::DeviceRequest& request);
  void ControlLocalAddress(platform::DeviceRequest& request);
  void ControlImagePath(platform::DeviceRequest& request);
  void ControlCloseTcp(platform::DeviceRequest& request);
  void ControlSelection(platform::DeviceRequest& request);

  // Acts on one record of the out-buffer; false refuses it.
  bool Act(const nfapi::RecordHeader& header, const uint8_t* payload);
  bool AddRule(uint32_t code, const uint8_t* payload, uint32_t length);
  bool ClearRules(uint32_t length);
  bool AnswerConnect(uint64_t id, const uint8_t* payload, uint32_t length);
  bool AnswerUdpConnect(uint64_t id, uint32_t length);
  bool SuspendTcp(uint64_t id, bool suspend, uint32_t length);
  bool InjectTcp(uint32_t code, uint64_t id, const uint8_t* payload, uint32_t length);
  bool SuspendUdp(uint64_t id, bool suspend, uint32_t length);
  bool InjectDatagram(uint32_t code, uint64_t id, const uint8_t* payload, uint32_t length);
  bool SetTcpOption(uint64_t id, const uint8_t* payload, uint32_t length);
  bool AnswerEcho(uint64_t id, uint32_t length);
  bool NeverEstablished(uint64_t id, uint32_t length);

  // With mutex_ held: queue a record for the system; false when the queue is full.
  bool PushLocked(std::vector<uint8_t> record);
  // With mutex_ held: queue a record of a kept connection, full queue or not: its stream and its
  // state changes must not go missing. Its reading is paused instead.
  void PushAlwaysLocked(std::vector<uint8_t> record);
  bool ReportUdpLocked(uint64_t id, UdpEndpoint& endpoint);
  // Hands waiting records to a waiting read, if both exist. Called from backend events too, so
  // it never calls the backend but to say that no reader waits any more.
  void Flush();
  // Lets a read that has to wait serve the backend meanwhile.
  void OfferService(const std::shared_ptr<platform::DeviceRequest>& read);
  // Resumes the connections this device paused once its queue has room again.
  void ResumePaused();
  // Tells the backend whether to read the connection, after `change` has updated its state
  // under mutex_. Serialised, so that the backend sees the changes in their order.
  template <typename Change>
  void UpdatePause(uint64_t id, Change change);

  std::unique_ptr<Backend> backend_;
  const size_t max_queued_;
  std::vector<uint8_t> in_buffer_;
  std::vector<uint8_t> out_buffer_;

  std::mutex pause_mutex_;  // taken before mutex_, held across Backend::PauseTcp
  // Taken before mutex_ and the backend's locks, held across Backend::Select so that the backend
  // sees the changes in their order.
  std::mutex selection_mutex_;
  Selection selection_;  // guarded by selection_mutex_
  mutable std::mutex mutex_;
  bool open_ = false;                        // guarded by mutex_
  bool started_ = false;                     // the backend runs; guarded by mutex_
  uint32_t opener_ = 0;                      // guarded by mutex_
  uint64_t next_id_ = 1;                     // guarded by mutex_
  RuleTable rules_;                          // guarded by mutex_
  std::map<uint64_t, TcpEndpoint> tcp_;      // guarded by mutex_
  std::map<uint64_t, UdpEndpoint> udp_;      // guarded by mutex_
  std::set<uint64_t> echoes_;                // unanswered; guarded by mutex_
  uint64_t echoes_answered_ = 0;             // guarded by mutex_
  std::deque<std::vector<uint8_t>> outbox_;  // guarded by mutex_
  size_t queued_bytes_ = 0;                  // outbox_ and held; guarded by mutex_
  size_t device_paused_ = 0;  // connections paused while the queue is full; guarded by mutex_
  std::shared_ptr<platform::DeviceRequest> read_;  // the waiting read; guarded by mutex_
  // What a waiting reader does when the backend's descriptor is readable.
  const std::shared_ptr<const std::function<void()>> serve_;
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_DRIVER_H_
