/*
 * Routes the device's requests from the system to the shared DeviceState. A read waits in
 * `state_.read` until Flush fills it with records, a write passes one record from the out-buffer
 * to `answers_`, and control requests handle buffer setup, address and image lookups, closing
 * connections and selection changes. OnOpen starts the backend with `presenter_` as its events;
 * OnClose and the destructor stop it. Backend calls are made only after `state_.mutex` is
 * released, because the backend's events take that lock.
 */
#include "filterdriver/driver.h"

#include <optional>
#include <string>
#include <utility>

#include "filterdriver/log.h"
#include "filterdriver/wire.h"
#include "platform/sync.h"

namespace filterdriver {

namespace {

using platform::DeviceRequest;
using RequestPtr = std::shared_ptr<DeviceRequest>;

constexpr size_t kHeaderSize = sizeof(nfapi::RecordHeader);
// Once this many echoes are unanswered, SendEcho returns 0.
constexpr size_t kMaxUnansweredEchoes = 1024;
// The value the ready control reports.
constexpr uint32_t kReady = 1;

void Refuse(DeviceRequest& request, uint32_t status) {
  request.Complete(status, 0);
}

}  // namespace

// `state_` is built from `*backend_`, so `backend_` must stay declared before `state_`. `serve_`
// wraps Serve so that a waiting read can run it on its own thread.
Driver::Driver(std::unique_ptr<Backend> backend, size_t max_queued_bytes)
    : backend_(std::move(backend)),
      state_(*backend_, kInBufferSize, max_queued_bytes),
      answers_(state_),
      presenter_(state_),
      out_buffer_(kOutBufferSize),
      serve_(std::make_shared<const std::function<void()>>([this] { backend_->Serve(); })) {}

// Stop is called after the lock is released, because the backend's events take `state_.mutex`.
Driver::~Driver() {
  bool started;
  {
    std::lock_guard lock(state_.mutex);
    started = state_.started;
  }
  if (started) backend_->Stop();
}

void Driver::OnOpen(uint32_t opener_process_id) {
  {
    std::lock_guard lock(state_.mutex);
    state_.open = true;
    state_.opener = opener_process_id;
  }
  {
    // Until the system says otherwise, anything could be selected.
    std::lock_guard lock(selection_mutex_);
    selection_ = Selection();
  }
  // Start runs without locks because events may already arrive during it. Until `started` is set
  // below, Started() is false and the open control is refused.
  const bool started = backend_->Start(&presenter_, opener_process_id);
  if (!started)
    FILTERDRIVER_WARN("filterdriver", "the backend did not start; no traffic will be presented");
  std::lock_guard lock(state_.mutex);
  state_.started = started;
}

void Driver::OnClose() {
  bool started;
  {
    std::lock_guard lock(state_.mutex);
    state_.open = false;
    // The exchange clears `started`, so a later destructor does not call Stop a second time.
    started = std::exchange(state_.started, false);
    state_.ClearLocked();
  }
  // The system is gone: what waits for its answer goes ahead unchanged.
  if (started) backend_->Stop();
}

void Driver::OnRequest(RequestPtr request) {
  switch (request->kind) {
    case DeviceRequest::Kind::kRead:
      HandleRead(std::move(request));
      return;
    case DeviceRequest::Kind::kWrite:
      HandleWrite(*request);
      return;
    case DeviceRequest::Kind::kControl:
      HandleControl(*request);
      return;
  }
}

// Only the waiting read can be cancelled here; any other request returns unchanged.
void Driver::OnCancel(const RequestPtr& request) {
  {
    std::lock_guard lock(state_.mutex);
    if (state_.read != request) return;
    state_.read.reset();
  }
  backend_->SetReaderWaiting(false);
}

// A read asks for the count of valid bytes in the in-buffer; issuing it also says that the
// system is done with the records of the previous one.
void Driver::HandleRead(RequestPtr request) {
  // The output must hold the uint64 byte count.
  if (request->output_size < sizeof(uint64_t)) {
    Refuse(*request, platform::kErrorInvalidParameter);
    return;
  }
  {
    std::lock_guard lock(state_.mutex);
    // One read at a time: a second one would let the in-buffer be overwritten unread.
    if (!state_.read) state_.read = std::move(request);
  }
  // After the move, `request` is null only if it was stored; a non-null one means another read was
  // already waiting.
  if (request) {
    Refuse(*request, platform::kErrorInvalidParameter);
    return;
  }
  // ResumePaused runs before Flush. If records are queued, Flush completes this read at once;
  // otherwise the read stays stored and is offered below.
  state_.ResumePaused();
  state_.Flush();
  RequestPtr waiting;
  {
    std::lock_guard lock(state_.mutex);
    waiting = state_.read;
  }
  if (waiting) OfferService(waiting);
}

// The reader waits anyway: it may as well take the backend's next packets itself, which completes
// the read on its own thread. The backend's thread stands back meanwhile.
void Driver::OfferService(const RequestPtr& read) {
  const int fd = backend_->ServedDescriptor();
  // Without a descriptor or a running backend, the read simply waits for Flush.
  if (fd < 0 || !state_.Started()) return;
  backend_->SetReaderWaiting(true);
  read->Offer(fd, serve_);
  // Completed meanwhile: no reader waits after all.
  std::lock_guard lock(state_.mutex);
  if (state_.read != read) backend_->SetReaderWaiting(false);
}

void Driver::HandleWrite(DeviceRequest& request) {
  // The input is the byte count of the record the system placed in the out-buffer.
  if (request.input.size() != sizeof(uint64_t)) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  const uint64_t size = ReadAs<uint64_t>(request.input.data());
  bool accepted = false;
  // The header's length must account for every byte after the header: with a `length` of 16,
  // `size` must be `kHeaderSize` + 16.
  if (size >= kHeaderSize && size <= out_buffer_.size()) {
    // The system leaves the out-buffer alone until this write completes.
    const auto header = ReadAs<nfapi::RecordHeader>(out_buffer_.data());
    if (kHeaderSize + header.length == size) {
      accepted = answers_.Act(header, out_buffer_.data() + kHeaderSize);
    }
  }
  if (!accepted) FILTERDRIVER_WARN("filterdriver", "a record from the system was refused");
  // The write succeeds either way; a refused record reports 0 bytes written.
  request.Complete(platform::kErrorSuccess, accepted ? size : 0);
}

void Driver::HandleControl(DeviceRequest& request) {
  switch (request.code) {
    case nfapi::kIoctlOpen: {
      if (request.output_size < sizeof(nfapi::SharedBuffers)) {
        Refuse(request, platform::kErrorInsufficientBuffer);
        return;
      }
      // Without a running backend nothing would ever be intercepted: the session fails at its
      // start instead of running blind.
      if (!state_.Started()) {
        Refuse(request, platform::kErrorAccessDenied);
        return;
      }
      // Gives the system this process's addresses and sizes of the in-buffer and the out-buffer.
      const nfapi::SharedBuffers buffers{
          reinterpret_cast<uintptr_t>(state_.in_buffer.data()), state_.in_buffer.size(),
          reinterpret_cast<uintptr_t>(out_buffer_.data()), out_buffer_.size()};
      request.Complete(platform::kErrorSuccess, &buffers, sizeof(buffers), sizeof(buffers));
      return;
    }
    case nfapi::kIoctlTcpLocalAddress:
      ControlLocalAddress(request);
      return;
    case nfapi::kIoctlProcessImage:
      ControlImagePath(request);
      return;
    case nfapi::kIoctlReady:
      if (request.output_size < sizeof(kReady)) {
        Refuse(request, platform::kErrorInsufficientBuffer);
        return;
      }
      request.Complete(platform::kErrorSuccess, &kReady, sizeof(kReady), sizeof(kReady));
      return;
    case nfapi::kIoctlCloseTcp:
      ControlCloseTcp(request);
      return;
    case nfapi::kIoctlSelection:
      ControlSelection(request);
      return;
    default:
      Refuse(request, platform::kErrorInvalidParameter);
      return;
  }
}

void Driver::ControlLocalAddress(DeviceRequest& request) {
  constexpr size_t kSize = kHeaderSize + nfapi::kAddressSlotSize;
  // The input is a header plus one address slot. The reply copies the input, with the slot
  // overwritten by the connection's local address.
  if (request.input.size() != kSize || request.output_size < kSize) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  const auto header = ReadAs<nfapi::RecordHeader>(request.input.data());
  std::vector<uint8_t> reply(request.input.begin(), request.input.end());
  {
    std::lock_guard lock(state_.mutex);
    const uint64_t id = header.id;  // copied: the packed field cannot be bound to a reference
    auto endpoint = state_.tcp.find(id);
    // The length must be exactly one slot, and the id must name a known connection.
    if (header.length != nfapi::kAddressSlotSize || endpoint == state_.tcp.end()) {
      Refuse(request, platform::kErrorInvalidParameter);
      return;
    }
    ToWireAddress(reinterpret_cast<const sockaddr*>(&endpoint->second.flow.local),
                  reply.data() + kHeaderSize);
  }
  request.Complete(platform::kErrorSuccess, reply.data(), reply.size(), reply.size());
}

void Driver::ControlImagePath(DeviceRequest& request) {
  if (request.input.size() != sizeof(uint32_t)) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  const std::optional<std::string> path =
      backend_->ImagePath(ReadAs<uint32_t>(request.input.data()));
  // A path that DeviceImagePath cannot convert is refused like an unknown process.
  const std::optional<std::vector<uint8_t>> text = path ? DeviceImagePath(*path) : std::nullopt;
  if (!text) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  if (text->size() > request.output_size) {
    Refuse(request, platform::kErrorInsufficientBuffer);
    return;
  }
  request.Complete(platform::kErrorSuccess, text->data(), text->size(), text->size());
}

void Driver::ControlCloseTcp(DeviceRequest& request) {
  if (request.input.size() != sizeof(uint64_t)) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  const uint64_t id = ReadAs<uint64_t>(request.input.data());
  std::optional<bool> answered;
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.tcp.find(id);
    if (endpoint != state_.tcp.end()) {
      // Whether the connection was answered is read before it is erased, because the erase ends
      // access to the endpoint.
      answered = endpoint->second.answered;
      state_.EraseTcpLocked(endpoint);
      // The system learns of the end of a kept connection as of any other.
      if (*answered) state_.PushAlwaysLocked(MakeRecord(nfapi::kTcpClosed, id, nullptr, 0));
    }
  }
  // An answered (kept) connection is reset; one still waiting for its answer is refused; an
  // unknown id leads to no backend call. Both calls come after the lock is released.
  if (answered == true) backend_->CloseTcp(id);
  if (answered == false) backend_->CompleteConnect(id, true, nullptr, false);
  // Delivers the closed record to a waiting read.
  state_.Flush();
  // Closing what is already gone (a refused connection) is no failure.
  request.Complete(platform::kErrorSuccess, 0);
}

void Driver::ControlSelection(DeviceRequest& request) {
  const std::optional<SelectionChange> change = ParseSelectionChange(request.input);
  if (!change) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  {
    std::lock_guard lock(selection_mutex_);
    // Applying the change and calling Select both happen under `selection_mutex_`, so the backend
    // receives updates one at a time and in order.
    const Selection::Update update = selection_.Apply(*change);
    if (state_.Started()) backend_->Select(selection_, update);
  }
  request.Complete(platform::kErrorSuccess, 0);
}

uint64_t Driver::SendEcho() {
  uint64_t id;
  {
    std::lock_guard lock(state_.mutex);
    // Returns 0 when the device is closed, too many echoes are unanswered, or the queue is full.
    // An id is used up only after its record has been queued.
    if (!state_.open || state_.echoes.size() >= kMaxUnansweredEchoes) return 0;
    id = state_.next_id;
    if (!state_.PushLocked(MakeRecord(nfapi::kEcho, id, nullptr, 0))) return 0;
    ++state_.next_id;
    state_.echoes.insert(id);
  }
  // Flush runs after the lock is released, since it takes the lock itself.
  state_.Flush();
  return id;
}

uint64_t Driver::echoes_answered() const {
  std::lock_guard lock(state_.mutex);
  return state_.echoes_answered;
}

}  // namespace filterdriver
