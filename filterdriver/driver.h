// The stand-in network-filter driver's device: the other side of the user-mode driver
// interface. It hands out the two shared buffers and answers the device requests (reads, writes,
// controls); the records the system writes go to its answers (system_answers.h), what the
// backend sees to its presenter (presenter.h), and all three share the state of device_state.h.
#ifndef FILTERDRIVER_DRIVER_H_
#define FILTERDRIVER_DRIVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/protocol.h"
#include "filterdriver/backend.h"
#include "filterdriver/device_state.h"
#include "filterdriver/presenter.h"
#include "filterdriver/selection.h"
#include "filterdriver/system_answers.h"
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

class Driver final : public platform::Device {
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

  // Asks the system to echo a record: its id, or 0 when no session is open or too many echoes
  // are unanswered.
  uint64_t SendEcho();
  uint64_t echoes_answered() const;

 private:
  void HandleRead(std::shared_ptr<platform::DeviceRequest> request);
  void HandleWrite(platform::DeviceRequest& request);
  void HandleControl(platform::DeviceRequest& request);
  void ControlLocalAddress(platform::DeviceRequest& request);
  void ControlImagePath(platform::DeviceRequest& request);
  void ControlCloseTcp(platform::DeviceRequest& request);
  void ControlSelection(platform::DeviceRequest& request);
  // Lets a read that has to wait serve the backend meanwhile.
  void OfferService(const std::shared_ptr<platform::DeviceRequest>& read);

  std::unique_ptr<Backend> backend_;
  DeviceState state_;
  SystemAnswers answers_;
  Presenter presenter_;
  std::vector<uint8_t> out_buffer_;

  // Taken before the state's lock and the backend's locks, held across Backend::Select so that
  // the backend sees the changes in their order.
  std::mutex selection_mutex_;
  Selection selection_;  // guarded by selection_mutex_
  // What a waiting reader does when the backend's descriptor is readable.
  const std::shared_ptr<const std::function<void()>> serve_;
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_DRIVER_H_
