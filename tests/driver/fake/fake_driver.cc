/*
 * Plays the driver end of the device for tests. An open control request hands out the addresses
 * and sizes of the in and out buffers. Each read is parked until Deliver copies records into the
 * in-buffer and completes it with a byte count. Each write is parsed from the start of the
 * out-buffer into written_, or is held while complete_writes_ is false. One mutex guards all
 * state, and changed_ wakes every waiter after a change. Each Complete call runs only after the
 * lock is released.
 */
#include "tests/driver/fake/fake_driver.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

// Lays the header down byte for byte (code, id, then length narrowed to 32 bits), followed by the
// payload; a zero length skips the payload bytes entirely.
void AppendRecord(std::vector<uint8_t>& buffer, uint32_t code, nfapi::ENDPOINT_ID id,
                  const void* payload, size_t length) {
  nfapi::RecordHeader header{code, id, static_cast<uint32_t>(length)};
  const auto* head = reinterpret_cast<const uint8_t*>(&header);
  buffer.insert(buffer.end(), head, head + sizeof(header));
  const auto* body = static_cast<const uint8_t*>(payload);
  if (length) buffer.insert(buffer.end(), body, body + length);
}

// Starts from a zeroed slot. The family goes in host byte order at offset 0 and the port
// big-endian at offsets 2–3, e.g. 5000 = 0x1388 gives 0x13, 0x88. IPv4 gets 127.0.0.last_byte at
// offsets 4–7; IPv6 puts last_byte at offset 23, the last byte of a 16-byte address starting at 8.
std::vector<uint8_t> WireAddress(uint16_t wire_family, uint16_t port, uint8_t last_byte) {
  std::vector<uint8_t> slot(nfapi::kAddressSlotSize, 0);
  std::memcpy(slot.data(), &wire_family, 2);
  slot[2] = static_cast<uint8_t>(port >> 8);
  slot[3] = static_cast<uint8_t>(port);
  if (wire_family == nfapi::kWireFamilyIpv6) {
    slot[8 + 15] = last_byte;  // after family, port and flow information
  } else {
    slot[4] = 127;
    slot[7] = last_byte;
  }
  return slot;
}

FakeDriver::FakeDriver(size_t in_size, size_t out_size)
    : in_(in_size), out_(out_size), local_address_(WireAddress(nfapi::kWireFamilyIpv4, 5000, 1)) {}

void FakeDriver::SetOpenReplyBytes(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  open_reply_bytes_ = bytes;
}

void FakeDriver::SetWriteReplyBytes(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Once set, every write completes with this fixed count instead of the -1 default, which means
  // the record's own size.
  write_reply_bytes_ = static_cast<int64_t>(bytes);
}

void FakeDriver::SetCompleteWrites(bool complete) {
  std::lock_guard lock(mutex_);
  complete_writes_ = complete;
}

bool FakeDriver::WritePending(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns that predicate's final value, so a write already held
  // returns true at once.
  return changed_.wait_for(lock, timeout, [this] { return !held_writes_.empty(); });
}

void FakeDriver::SetLocalAddress(const std::vector<uint8_t>& wire_slot) {
  std::lock_guard lock(mutex_);
  local_address_ = wire_slot;
}

void FakeDriver::SetImagePath(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  image_path_ = path;
}

bool FakeDriver::Deliver(const std::vector<uint8_t>& records, int64_t valid,
                         std::chrono::milliseconds timeout) {
  std::shared_ptr<platform::DeviceRequest> read;
  {
    std::unique_lock lock(mutex_);
    // Taking the read out under the lock means a second Deliver needs a fresh read, and OnCancel
    // can no longer find this one. The records are copied while locked and cut to the in-buffer's
    // size.
    if (!changed_.wait_for(lock, timeout, [this] { return read_ != nullptr; })) return false;
    read.swap(read_);
    last_reader_ = reader_;
    std::memcpy(in_.data(), records.data(), std::min(records.size(), in_.size()));
  }
  // A negative valid reports records.size(); any other value is reported as it is, even when it
  // exceeds what was copied.
  uint64_t count = valid < 0 ? records.size() : static_cast<uint64_t>(valid);
  // The read completes with the 8-byte count as its whole output.
  return read->Complete(platform::kErrorSuccess, &count, sizeof(count), sizeof(count));
}

void FakeDriver::OfferService(int fd, std::function<void()> serve) {
  std::lock_guard lock(mutex_);
  service_fd_ = fd;
  // The callable is held through a shared pointer to const, so every later read can be offered the
  // same one.
  service_ = std::make_shared<const std::function<void()>>(std::move(serve));
}

std::thread::id FakeDriver::LastReader() {
  std::lock_guard lock(mutex_);
  return last_reader_;
}

bool FakeDriver::ReadPending(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return read_ != nullptr; });
}

std::vector<WireRecord> FakeDriver::Written(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
  return written_;
}

bool FakeDriver::WaitWritten(uint32_t code, nfapi::ENDPOINT_ID id,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(written_.begin(), written_.end(), [&](const WireRecord& record) {
      return record.code == code && record.id == id;
    });
  });
}

std::vector<nfapi::ENDPOINT_ID> FakeDriver::ClosedIds() {
  std::lock_guard lock(mutex_);
  return closed_ids_;
}

int FakeDriver::opens() {
  std::lock_guard lock(mutex_);
  return opens_;
}

int FakeDriver::closes() {
  std::lock_guard lock(mutex_);
  return closes_;
}

void FakeDriver::OnOpen(uint32_t /*opener_process_id*/) {
  std::lock_guard lock(mutex_);
  ++opens_;
}

void FakeDriver::OnClose() {
  std::lock_guard lock(mutex_);
  ++closes_;
  // Closing drops the parked read, so a Deliver after a close waits for a new read.
  read_.reset();
}

void FakeDriver::OnRequest(std::shared_ptr<platform::DeviceRequest> request) {
  switch (request->kind) {
    case platform::DeviceRequest::Kind::kControl:
      Control(request);
      return;
    case platform::DeviceRequest::Kind::kRead: {
      std::lock_guard lock(mutex_);
      // The service is offered before the read is parked. A new read replaces any earlier one, and
      // reader_ remembers its thread for LastReader.
      if (service_) request->Offer(service_fd_, service_);
      read_ = std::move(request);
      reader_ = std::this_thread::get_id();
      changed_.notify_all();
      return;
    }
    case platform::DeviceRequest::Kind::kWrite: {
      uint64_t reply = 0;
      {
        std::lock_guard lock(mutex_);
        // A held write keeps no record until CompleteHeldWrites parses it; OnCancel drops it
        // unparsed.
        if (!complete_writes_) {
          held_writes_.push_back(std::move(request));
          changed_.notify_all();
          return;
        }
        reply = KeepWrittenLocked(*request);
      }
      request->Complete(platform::kErrorSuccess, reply);
      return;
    }
  }
}

void FakeDriver::CompleteHeldWrites() {
  std::vector<std::shared_ptr<platform::DeviceRequest>> held;
  std::vector<uint64_t> replies;
  {
    std::lock_guard lock(mutex_);
    // Setting complete_writes_ first means writes arriving from now on complete at once. The held
    // ones are parsed in arrival order under the lock and completed after it is released.
    complete_writes_ = true;
    held.swap(held_writes_);
    for (const auto& request : held) replies.push_back(KeepWrittenLocked(*request));
  }
  for (size_t i = 0; i < held.size(); ++i) held[i]->Complete(platform::kErrorSuccess, replies[i]);
}

// The input must be exactly an 8-byte size. A record is kept only when that size is at least a
// header and fits in out_, e.g. sizeof(RecordHeader) + 5 keeps 5 payload bytes. Otherwise nothing
// is kept and the reply is 0, but waiters are still woken.
uint64_t FakeDriver::KeepWrittenLocked(const platform::DeviceRequest& request) {
  uint64_t size = 0;
  uint64_t reply = 0;
  if (request.input.size() == sizeof(size)) std::memcpy(&size, request.input.data(), 8);
  if (size >= sizeof(nfapi::RecordHeader) && size <= out_.size()) {
    nfapi::RecordHeader header;
    std::memcpy(&header, out_.data(), sizeof(header));
    const uint8_t* payload = out_.data() + sizeof(header);
    written_.push_back(
        {header.code, header.id, std::vector<uint8_t>(payload, payload + size - sizeof(header))});
    reply = write_reply_bytes_ < 0 ? size : static_cast<uint64_t>(write_reply_bytes_);
  }
  changed_.notify_all();
  return reply;
}

void FakeDriver::Control(const std::shared_ptr<platform::DeviceRequest>& request) {
  std::unique_lock lock(mutex_);
  switch (request->code) {
    case nfapi::kIoctlOpen: {
      // The reply carries the raw addresses and sizes of in_ and out_. The completion's byte count
      // is open_reply_bytes_, so it can differ from sizeof(buffers).
      nfapi::SharedBuffers buffers{reinterpret_cast<uint64_t>(in_.data()), in_.size(),
                                   reinterpret_cast<uint64_t>(out_.data()), out_.size()};
      uint64_t bytes = open_reply_bytes_;
      lock.unlock();
      request->Complete(platform::kErrorSuccess, &buffers, sizeof(buffers), bytes);
      return;
    }
    case nfapi::kIoctlTcpLocalAddress: {
      // Echoes the input and overwrites the address slot after the header with local_address_;
      // shorter input comes back unchanged.
      std::vector<uint8_t> reply = request->input;
      if (reply.size() >= sizeof(nfapi::RecordHeader) + nfapi::kAddressSlotSize) {
        std::memcpy(reply.data() + sizeof(nfapi::RecordHeader), local_address_.data(),
                    nfapi::kAddressSlotSize);
      }
      lock.unlock();
      request->Complete(platform::kErrorSuccess, reply.data(), reply.size(), reply.size());
      return;
    }
    case nfapi::kIoctlProcessImage: {
      std::u16string path = image_path_;
      lock.unlock();
      size_t bytes = path.size() * sizeof(char16_t);
      // An empty path fails with invalid parameter. Otherwise the UTF-16 code units come back, two
      // bytes each.
      request->Complete(path.empty() ? platform::kErrorInvalidParameter : platform::kErrorSuccess,
                        path.data(), bytes, bytes);
      return;
    }
    case nfapi::kIoctlCloseTcp: {
      nfapi::ENDPOINT_ID id = 0;
      // Input of any size other than one id records id 0.
      if (request->input.size() == sizeof(id)) std::memcpy(&id, request->input.data(), sizeof(id));
      closed_ids_.push_back(id);
      lock.unlock();
      request->Complete(platform::kErrorSuccess, 0);
      return;
    }
    // Any other control code fails with invalid parameter and no output.
    default:
      lock.unlock();
      request->Complete(platform::kErrorInvalidParameter, 0);
      return;
  }
}

void FakeDriver::OnCancel(const std::shared_ptr<platform::DeviceRequest>& request) {
  std::lock_guard lock(mutex_);
  // Cancelling removes the request wherever it is parked, as the read or among the held writes;
  // nothing is completed here.
  if (read_ == request) read_.reset();
  std::erase(held_writes_, request);
}

}  // namespace testing_support
