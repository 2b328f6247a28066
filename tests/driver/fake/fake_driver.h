// The driver side of the device protocol, played by a test: hands out the two shared buffers,
// answers reads with the records the test delivers, and keeps every record written to it.
#ifndef TESTS_DRIVER_FAKE_FAKE_DRIVER_H_
#define TESTS_DRIVER_FAKE_FAKE_DRIVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/protocol.h"
#include "platform/device.h"

namespace testing_support {

// One record as it crossed the device, raw.
struct WireRecord {
  uint32_t code;
  nfapi::ENDPOINT_ID id;
  std::vector<uint8_t> payload;
};

// Appends a record to `buffer`, as the driver writes them into the in-buffer.
void AppendRecord(std::vector<uint8_t>& buffer, uint32_t code, nfapi::ENDPOINT_ID id,
                  const void* payload, size_t length);
// A socket address slot with a wire family (2 or 23), the port in network order.
std::vector<uint8_t> WireAddress(uint16_t wire_family, uint16_t port, uint8_t last_byte);

class FakeDriver : public platform::Device {
 public:
  FakeDriver(size_t in_size, size_t out_size);

  // Byte count that the open request reports (32 unless a test breaks it).
  void SetOpenReplyBytes(uint64_t bytes);
  // Byte count that writes complete with; 0 refuses every record.
  void SetWriteReplyBytes(uint64_t bytes);
  // While false, writes stay pending until cancelled.
  void SetCompleteWrites(bool complete);
  // True when a write is pending, or becomes pending within `timeout`.
  bool WritePending(std::chrono::milliseconds timeout);
  // Completes the writes held so far, as if they had just arrived, and completes later ones.
  void CompleteHeldWrites();
  void SetLocalAddress(const std::vector<uint8_t>& wire_slot);
  void SetImagePath(const std::u16string& path);

  // Waits for the system's next read and completes it with `records` in the in-buffer and
  // `valid` (default: their size) as the count. False when no read came within `timeout`.
  bool Deliver(const std::vector<uint8_t>& records, int64_t valid = -1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when a read is pending, or becomes pending within `timeout`.
  bool ReadPending(std::chrono::milliseconds timeout);
  // The thread that issued the read which the last Deliver completed.
  std::thread::id LastReader();
  // From now on every read offers its waiting thread `serve` whenever `fd` is readable (see
  // platform::DeviceRequest::Offer); `serve` may Deliver.
  void OfferService(int fd, std::function<void()> serve);

  // Records written so far; waits until at least `count` came (or `timeout` passed).
  std::vector<WireRecord> Written(size_t count = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a record of `code` for `id` was written.
  bool WaitWritten(uint32_t code, nfapi::ENDPOINT_ID id,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<nfapi::ENDPOINT_ID> ClosedIds();
  int opens();
  int closes();

  void OnOpen(uint32_t opener_process_id) override;
  void OnClose() override;
  void OnRequest(std::shared_ptr<platform::DeviceRequest> request) override;
  void OnCancel(const std::shared_ptr<platform::DeviceRequest>& request) override;

 private:
  void Control(const std::shared_ptr<platform::DeviceRequest>& request);
  // Keeps the record that a write carries; returns the byte count to complete the write with.
  uint64_t KeepWrittenLocked(const platform::DeviceRequest& request);

  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<platform::DeviceRequest> read_;
  std::thread::id reader_;       // of read_
  std::thread::id last_reader_;  // of the read that Deliver completed last
  int service_fd_ = -1;
  std::shared_ptr<const std::function<void()>> service_;
  std::vector<std::shared_ptr<platform::DeviceRequest>> held_writes_;
  bool complete_writes_ = true;
  std::vector<WireRecord> written_;
  std::vector<nfapi::ENDPOINT_ID> closed_ids_;
  uint64_t open_reply_bytes_ = sizeof(nfapi::SharedBuffers);
  int64_t write_reply_bytes_ = -1;  // -1: the record's size
  std::vector<uint8_t> local_address_;
  std::u16string image_path_;
  int opens_ = 0;
  int closes_ = 0;
};

}  // namespace testing_support

#endif  // TESTS_DRIVER_FAKE_FAKE_DRIVER_H_
