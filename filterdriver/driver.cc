#include "filterdriver/driver.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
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
constexpr size_t kMaxUnansweredEchoes = 1024;
constexpr uint32_t kReady = 1;

template <typename T>
T ReadAs(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

void Refuse(DeviceRequest& request, uint32_t status) {
  request.Complete(status, 0);
}

}  // namespace

Driver::Driver(std::unique_ptr<Backend> backend, size_t max_queued_bytes)
    : backend_(std::move(backend)),
      max_queued_(max_queued_bytes),
      in_buffer_(kInBufferSize),
      out_buffer_(kOutBufferSize),
      serve_(std::make_shared<const std::function<void()>>([this] { backend_->Serve(); })) {}

Driver::~Driver() {
  bool started;
  {
    std::lock_guard lock(mutex_);
    started = started_;
  }
  if (started) backend_->Stop();
}

void Driver::OnOpen(uint32_t opener_process_id) {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    opener_ = opener_process_id;
  }
  {
    // Until the system says otherwise, anything could be selected.
    std::lock_guard lock(selection_mutex_);
    selection_ = Selection();
  }
  const bool started = backend_->Start(this, opener_process_id);
  if (!started)
    FILTERDRIVER_WARN("filterdriver", "the backend did not start; no traffic will be presented");
  std::lock_guard lock(mutex_);
  started_ = started;
}

void Driver::OnClose() {
  bool started;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    started = std::exchange(started_, false);
    rules_.Clear();
    tcp_.clear();
    udp_.clear();
    echoes_.clear();
    outbox_.clear();
    queued_bytes_ = 0;
    device_paused_ = 0;
    read_.reset();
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

void Driver::OnCancel(const RequestPtr& request) {
  {
    std::lock_guard lock(mutex_);
    if (read_ != request) return;
    read_.reset();
  }
  backend_->SetReaderWaiting(false);
}

// A read asks for the count of valid bytes in the in-buffer; issuing it also says that the
// system is done with the records of the previous one.
void Driver::HandleRead(RequestPtr request) {
  if (request->output_size < sizeof(uint64_t)) {
    Refuse(*request, platform::kErrorInvalidParameter);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // One read at a time: a second one would let the in-buffer be overwritten unread.
    if (!read_) read_ = std::move(request);
  }
  if (request) {
    Refuse(*request, platform::kErrorInvalidParameter);
    return;
  }
  ResumePaused();
  Flush();
  RequestPtr waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = read_;
  }
  if (waiting) OfferService(waiting);
}

// The reader waits anyway: it may as well take the backend's next packets itself, which completes
// the read on its own thread. The backend's thread stands back meanwhile.
void Driver::OfferService(const RequestPtr& read) {
  const int fd = backend_->ServedDescriptor();
  if (fd < 0 || !Started()) return;
  backend_->SetReaderWaiting(true);
  read->Offer(fd, serve_);
  // Completed meanwhile: no reader waits after all.
  std::lock_guard lock(mutex_);
  if (read_ != read) backend_->SetReaderWaiting(false);
}

// Only on the system's reads: they are what empties the queue, and they come from the system's
// thread, never from inside a backend's call.
void Driver::ResumePaused() {
  std::vector<uint64_t> resume;
  {
    std::lock_guard lock(mutex_);
    if (device_paused_ == 0 || queued_bytes_ > max_queued_ / 2) return;
    for (auto& [id, endpoint] : tcp_) {
      if (endpoint.device_paused) resume.push_back(id);
    }
  }
  for (const uint64_t id : resume) {
    UpdatePause(id, [this](TcpEndpoint& endpoint) {
      if (endpoint.device_paused) --device_paused_;
      endpoint.device_paused = false;
    });
  }
}

void Driver::Flush() {
  RequestPtr read;
  uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (!read_ || outbox_.empty()) return;
    while (!outbox_.empty() && count + outbox_.front().size() <= in_buffer_.size()) {
      const std::vector<uint8_t>& record = outbox_.front();
      std::memcpy(in_buffer_.data() + count, record.data(), record.size());
      count += record.size();
      queued_bytes_ -= record.size();
      outbox_.pop_front();
    }
    read = std::move(read_);
  }
  backend_->SetReaderWaiting(false);
  read->Complete(platform::kErrorSuccess, &count, sizeof(count), sizeof(count));
}

bool Driver::PushLocked(std::vector<uint8_t> record) {
  if (queued_bytes_ + record.size() > max_queued_) {
    FILTERDRIVER_WARN("filterdriver", "the system is not reading; a record was dropped");
    return false;
  }
  queued_bytes_ += record.size();
  outbox_.push_back(std::move(record));
  return true;
}

void Driver::PushAlwaysLocked(std::vector<uint8_t> record) {
  queued_bytes_ += record.size();
  outbox_.push_back(std::move(record));
}

void Driver::HandleWrite(DeviceRequest& request) {
  if (request.input.size() != sizeof(uint64_t)) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  const uint64_t size = ReadAs<uint64_t>(request.input.data());
  bool accepted = false;
  if (size >= kHeaderSize && size <= out_buffer_.size()) {
    // The system leaves the out-buffer alone until this write completes.
    const auto header = ReadAs<nfapi::RecordHeader>(out_buffer_.data());
    if (kHeaderSize + header.length == size) {
      accepted = Act(header, out_buffer_.data() + kHeaderSize);
    }
  }
  if (!accepted) FILTERDRIVER_WARN("filterdriver", "a record from the system was refused");
  request.Complete(platform::kErrorSuccess, accepted ? size : 0);
}

bool Driver::Act(const nfapi::RecordHeader& header, const uint8_t* payload) {
  const uint64_t id = header.id;
  const uint32_t length = header.length;
  switch (header.code) {
    case nfapi::kTcpReceive:
    case nfapi::kTcpSend:
      return InjectTcp(header.code, id, payload, length);
    case nfapi::kTcpSuspend:
    case nfapi::kTcpResume:
      return SuspendTcp(id, header.code == nfapi::kTcpSuspend, length);
    case nfapi::kUdpReceive:
    case nfapi::kUdpSend:
      return InjectDatagram(header.code, id, payload, length);
    case nfapi::kUdpSuspend:
    case nfapi::kUdpResume:
      return SuspendUdp(id, header.code == nfapi::kUdpSuspend, length);
    case nfapi::kAddRuleHead:
    case nfapi::kAddRuleTail:
      return AddRule(header.code, payload, length);
    case nfapi::kClearRules:
      return ClearRules(length);
    case nfapi::kTcpConnectRequest:
      return AnswerConnect(id, payload, length);
    case nfapi::kUdpConnectRequest:
      return AnswerUdpConnect(id, length);
    case nfapi::kTcpSetOption:
      return SetTcpOption(id, payload, length);
    case nfapi::kEcho:
      return AnswerEcho(id, length);
    case nfapi::kTcpNeverEstablished:
      return NeverEstablished(id, length);
    default:
      // IP packets are never presented by this driver, so none can come back.
      return false;
  }
}

bool Driver::AddRule(uint32_t code, const uint8_t* payload, uint32_t length) {
  if (length != sizeof(nfapi::FilterRule)) return false;
  std::lock_guard lock(mutex_);
  return rules_.Add(ReadAs<nfapi::FilterRule>(payload), code == nfapi::kAddRuleHead);
}

bool Driver::ClearRules(uint32_t length) {
  if (length != 0) return false;
  std::lock_guard lock(mutex_);
  rules_.Clear();
  return true;
}

bool Driver::AnswerConnect(uint64_t id, const uint8_t* payload, uint32_t length) {
  if (length != sizeof(nfapi::TcpConnInfo)) return false;
  const auto info = ReadAs<nfapi::TcpConnInfo>(payload);
  const bool refuse = (info.filteringFlag & nfapi::NF_BLOCK) != 0;
  const bool keep = !refuse && (info.filteringFlag & nfapi::NF_FILTER) != 0;
  const std::optional<sockaddr_storage> remote = FromWireAddress(info.remoteAddress);
  if (!refuse && !remote) return false;  // the request stays open for a well-formed answer
  {
    std::lock_guard lock(mutex_);
    auto endpoint = tcp_.find(id);
    if (endpoint == tcp_.end() || endpoint->second.answered) return false;
    if (keep) {
      endpoint->second.answered = true;
      endpoint->second.flags = info.filteringFlag;
      endpoint->second.flow.process_id = info.processId;
      endpoint->second.flow.remote = *remote;
    } else {
      tcp_.erase(endpoint);
    }
  }
  backend_->CompleteConnect(id, refuse,
                            refuse ? nullptr : reinterpret_cast<const sockaddr*>(&*remote), keep);
  return true;
}

bool Driver::AnswerUdpConnect(uint64_t id, uint32_t length) {
  if (length != sizeof(nfapi::UdpConnectRequest)) return false;
  // The socket's connect went ahead when it was reported; the answer only acknowledges it.
  std::lock_guard lock(mutex_);
  return udp_.count(id) > 0;
}

template <typename Change>
void Driver::UpdatePause(uint64_t id, Change change) {
  std::lock_guard order(pause_mutex_);
  bool paused;
  {
    std::lock_guard lock(mutex_);
    auto endpoint = tcp_.find(id);
    if (endpoint == tcp_.end()) return;
    change(endpoint->second);
    paused = endpoint->second.suspended || endpoint->second.device_paused;
  }
  backend_->PauseTcp(id, paused);
}

bool Driver::SuspendTcp(uint64_t id, bool suspend, uint32_t length) {
  if (length != 0) return false;
  {
    std::lock_guard lock(mutex_);
    auto endpoint = tcp_.find(id);
    if (endpoint == tcp_.end() || !endpoint->second.established) return false;
  }
  UpdatePause(id, [suspend](TcpEndpoint& endpoint) { endpoint.suspended = suspend; });
  return true;
}

bool Driver::InjectTcp(uint32_t code, uint64_t id, const uint8_t* payload, uint32_t length) {
  if (length > nfapi::kTcpChunkMax) return false;
  {
    std::lock_guard lock(mutex_);
    auto endpoint = tcp_.find(id);
    if (endpoint == tcp_.end() || !endpoint->second.established) return false;
  }
  return backend_->InjectTcp(id, code == nfapi::kTcpSend, payload, length);
}

bool Driver::SuspendUdp(uint64_t id, bool suspend, uint32_t length) {
  if (length != 0) return false;
  {
    std::lock_guard lock(mutex_);
    auto endpoint = udp_.find(id);
    if (endpoint == udp_.end()) return false;
    endpoint->second.suspended = suspend;
    if (!suspend) {
      // Held records already count in queued_bytes_.
      for (std::vector<uint8_t>& record : endpoint->second.held) {
        outbox_.push_back(std::move(record));
      }
      endpoint->second.held.clear();
    }
  }
  Flush();
  return true;
}

bool Driver::InjectDatagram(uint32_t code, uint64_t id, const uint8_t* payload, uint32_t length) {
  if (length < nfapi::kUdpDatagramHeaderSize) return false;
  const std::optional<sockaddr_storage> remote = FromWireAddress(payload);
  if (!remote) return false;
  const auto options = ReadAs<nfapi::UdpOptions>(payload + nfapi::kAddressSlotSize);
  if (options.optionsLength > length - nfapi::kUdpDatagramHeaderSize) return false;
  const size_t data_offset = nfapi::kUdpDatagramHeaderSize + options.optionsLength;
  const size_t data_length = length - data_offset;
  if (data_length > nfapi::kUdpDatagramMax) return false;
  {
    std::lock_guard lock(mutex_);
    if (udp_.count(id) == 0) return false;
  }
  const auto* to = reinterpret_cast<const sockaddr*>(&*remote);
  const uint8_t* data = payload + data_offset;
  if (code == nfapi::kUdpSend) return backend_->InjectUdpSend(id, to, data, data_length);
  const bool delivered = backend_->InjectUdpReceive(id, to, data, data_length);
  // The system hands over one datagram towards the application at a time: it sends the next
  // when asked, delivered or not, or the socket would never get another answer. So the request
  // is never dropped, even when the system has fallen behind with its reading.
  {
    std::lock_guard lock(mutex_);
    if (udp_.count(id) != 0) PushAlwaysLocked(MakeRecord(nfapi::kUdpCanReceive, id, nullptr, 0));
  }
  Flush();
  return delivered;
}

bool Driver::SetTcpOption(uint64_t id, const uint8_t* payload, uint32_t length) {
  constexpr size_t kFixed = sizeof(nfapi::TcpOptionHeader) + nfapi::kTcpOptionPadding;
  if (length < kFixed) return false;
  const auto option = ReadAs<nfapi::TcpOptionHeader>(payload);
  if (option.level != nfapi::kTcpOptionLevel || option.reserved1 != nfapi::kTcpOptionReserved1 ||
      option.reserved2 != nfapi::kTcpOptionReserved2 || option.valueLength < 4 ||
      length != kFixed + option.valueLength) {
    return false;
  }
  // The connection itself is an ordinary socket of the backend; the option only needs a
  // connection to belong to.
  std::lock_guard lock(mutex_);
  return tcp_.count(id) > 0;
}

bool Driver::AnswerEcho(uint64_t id, uint32_t length) {
  if (length != 0) return false;
  std::lock_guard lock(mutex_);
  if (echoes_.erase(id) == 0) return false;
  ++echoes_answered_;
  return true;
}

bool Driver::NeverEstablished(uint64_t id, uint32_t length) {
  if (length != 0) return false;
  bool answered;
  {
    std::lock_guard lock(mutex_);
    auto endpoint = tcp_.find(id);
    if (endpoint == tcp_.end()) return false;
    answered = endpoint->second.answered;
    if (endpoint->second.device_paused) --device_paused_;
    tcp_.erase(endpoint);
  }
  if (answered) {
    backend_->CloseTcp(id);
  } else {
    backend_->CompleteConnect(id, true, nullptr, false);
  }
  return true;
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
      if (!Started()) {
        Refuse(request, platform::kErrorAccessDenied);
        return;
      }
      const nfapi::SharedBuffers buffers{
          reinterpret_cast<uintptr_t>(in_buffer_.data()), in_buffer_.size(),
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
  if (request.input.size() != kSize || request.output_size < kSize) {
    Refuse(request, platform::kErrorInvalidParameter);
    return;
  }
  const auto header = ReadAs<nfapi::RecordHeader>(request.input.data());
  std::vector<uint8_t> reply(request.input.begin(), request.input.end());
  {
    std::lock_guard lock(mutex_);
    const uint64_t id = header.id;  // copied: the packed field cannot be bound to a reference
    auto endpoint = tcp_.find(id);
    if (header.length != nfapi::kAddressSlotSize || endpoint == tcp_.end()) {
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
    std::lock_guard lock(mutex_);
    auto endpoint = tcp_.find(id);
    if (endpoint != tcp_.end()) {
      answered = endpoint->second.answered;
      if (endpoint->second.device_paused) --device_paused_;
      tcp_.erase(endpoint);
      // The system learns of the end of a kept connection as of any other.
      if (*answered) PushAlwaysLocked(MakeRecord(nfapi::kTcpClosed, id, nullptr, 0));
    }
  }
  if (answered == true) backend_->CloseTcp(id);
  if (answered == false) backend_->CompleteConnect(id, true, nullptr, false);
  Flush();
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
    const Selection::Update update = selection_.Apply(*change);
    if (Started()) backend_->Select(selection_, update);
  }
  request.Complete(platform::kErrorSuccess, 0);
}

uint64_t Driver::OnTcpConnectRequest(const Flow& flow) {
  nfapi::TcpConnInfo info{};
  if (!ToWireAddress(reinterpret_cast<const sockaddr*>(&flow.local), info.localAddress) ||
      !ToWireAddress(reinterpret_cast<const sockaddr*>(&flow.remote), info.remoteAddress)) {
    return 0;
  }
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || flow.process_id == opener_) return 0;
    info.filteringFlag = rules_.Match(IPPROTO_TCP, reinterpret_cast<const sockaddr*>(&flow.remote));
    if ((info.filteringFlag & nfapi::NF_INDICATE_CONNECT_REQUESTS) == 0) return 0;
    info.processId = flow.process_id;
    id = next_id_;
    if (!PushLocked(MakeRecord(nfapi::kTcpConnectRequest, id, &info, sizeof(info)))) return 0;
    ++next_id_;
    tcp_.emplace(id, TcpEndpoint{flow});
  }
  Flush();
  return id;
}

void Driver::OnTcpEstablished(uint64_t id, const sockaddr_storage& local) {
  {
    std::lock_guard lock(mutex_);
    auto found = tcp_.find(id);
    if (found == tcp_.end() || !found->second.answered || found->second.established) return;
    TcpEndpoint& endpoint = found->second;
    endpoint.flow.local = local;
    endpoint.established = true;
    nfapi::TcpConnInfo info{};
    info.filteringFlag = endpoint.flags;
    info.processId = endpoint.flow.process_id;
    ToWireAddress(reinterpret_cast<const sockaddr*>(&endpoint.flow.local), info.localAddress);
    ToWireAddress(reinterpret_cast<const sockaddr*>(&endpoint.flow.remote), info.remoteAddress);
    PushAlwaysLocked(MakeRecord(nfapi::kTcpConnected, id, &info, sizeof(info)));
  }
  Flush();
}

bool Driver::OnTcpData(uint64_t id, bool outgoing, const uint8_t* data, size_t len) {
  bool keep_reading;
  {
    std::lock_guard lock(mutex_);
    auto found = tcp_.find(id);
    if (found == tcp_.end() || !found->second.established) return true;  // nobody to take it
    const uint32_t code = outgoing ? nfapi::kTcpSend : nfapi::kTcpReceive;
    // Every byte is taken: a stream cannot lose any. The queue is bounded by pausing the
    // connection instead, which overshoots by at most one read per connection.
    size_t offset = 0;
    do {
      const size_t part = std::min(len - offset, nfapi::kTcpChunkMax);
      PushAlwaysLocked(MakeRecord(code, id, data + offset, part));
      offset += part;
    } while (offset < len);
    TcpEndpoint& endpoint = found->second;
    if (queued_bytes_ > max_queued_ && !endpoint.device_paused) {
      endpoint.device_paused = true;
      ++device_paused_;
    }
    keep_reading = !endpoint.device_paused && !endpoint.suspended;
  }
  Flush();
  return keep_reading;
}

void Driver::OnTcpCanInject(uint64_t id, bool outgoing) {
  {
    std::lock_guard lock(mutex_);
    if (tcp_.count(id) == 0) return;
    PushLocked(MakeRecord(outgoing ? nfapi::kTcpCanSend : nfapi::kTcpCanReceive, id, nullptr, 0));
  }
  Flush();
}

void Driver::OnTcpClosed(uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto found = tcp_.find(id);
    if (found == tcp_.end() || !found->second.answered) return;
    if (found->second.device_paused) --device_paused_;
    tcp_.erase(found);
    PushAlwaysLocked(MakeRecord(nfapi::kTcpClosed, id, nullptr, 0));
  }
  Flush();
}

uint64_t Driver::OnUdpSocket(uint32_t process_id, const sockaddr_storage& local) {
  std::lock_guard lock(mutex_);
  if (!open_) return 0;
  const uint64_t id = next_id_++;
  UdpEndpoint endpoint{};
  endpoint.process_id = process_id;
  endpoint.local = local;
  endpoint.opener = process_id == opener_;
  udp_.emplace(id, std::move(endpoint));
  return id;
}

bool Driver::ReportUdpLocked(uint64_t id, UdpEndpoint& endpoint) {
  if (endpoint.reported) return true;
  nfapi::UdpConnInfo info{};
  info.processId = endpoint.process_id;
  info.ipFamily =
      endpoint.local.ss_family == AF_INET6 ? nfapi::kWireFamilyIpv6 : nfapi::kWireFamilyIpv4;
  endpoint.reported = PushLocked(MakeRecord(nfapi::kUdpCreated, id, &info, sizeof(info)));
  return endpoint.reported;
}

void Driver::OnUdpClosed(uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto endpoint = udp_.find(id);
    if (endpoint == udp_.end()) return;
    if (endpoint->second.reported) PushLocked(MakeRecord(nfapi::kUdpClosed, id, nullptr, 0));
    for (const std::vector<uint8_t>& record : endpoint->second.held) {
      queued_bytes_ -= record.size();
    }
    udp_.erase(endpoint);
  }
  Flush();
}

void Driver::OnUdpConnect(uint64_t id, const sockaddr* remote) {
  {
    std::lock_guard lock(mutex_);
    auto endpoint = udp_.find(id);
    if (endpoint == udp_.end() || endpoint->second.opener) return;
    const uint32_t flags = rules_.Match(IPPROTO_UDP, remote);
    if ((flags & nfapi::NF_FILTER) == 0 || !ReportUdpLocked(id, endpoint->second)) return;
    nfapi::UdpConnectRequest request{};
    request.filteringFlag = flags;
    PushLocked(MakeRecord(nfapi::kUdpConnectRequest, id, &request, sizeof(request)));
  }
  Flush();
}

bool Driver::OnUdpDatagram(uint64_t id, bool outgoing, const sockaddr* remote, const uint8_t* data,
                           size_t len) {
  if (len > nfapi::kUdpDatagramMax) return false;
  {
    std::lock_guard lock(mutex_);
    auto found = udp_.find(id);
    if (found == udp_.end() || found->second.opener) return false;
    if ((rules_.Match(IPPROTO_UDP, remote) & nfapi::NF_FILTER) == 0) return false;
    UdpEndpoint& endpoint = found->second;
    // A presented datagram that cannot be queued is dropped, as a full network would.
    if (!ReportUdpLocked(id, endpoint)) return true;
    std::vector<uint8_t> record =
        MakeDatagramRecord(outgoing ? nfapi::kUdpSend : nfapi::kUdpReceive, id, remote, data, len);
    if (!endpoint.suspended) {
      PushLocked(std::move(record));
    } else if (queued_bytes_ + record.size() <= max_queued_) {
      queued_bytes_ += record.size();
      endpoint.held.push_back(std::move(record));
    } else {
      FILTERDRIVER_WARN("filterdriver", "a suspended socket's datagram was dropped");
    }
  }
  Flush();
  return true;
}

uint64_t Driver::SendEcho() {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || echoes_.size() >= kMaxUnansweredEchoes) return 0;
    id = next_id_;
    if (!PushLocked(MakeRecord(nfapi::kEcho, id, nullptr, 0))) return 0;
    ++next_id_;
    echoes_.insert(id);
  }
  Flush();
  return id;
}

bool Driver::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

uint64_t Driver::echoes_answered() const {
  std::lock_guard lock(mutex_);
  return echoes_answered_;
}

}  // namespace filterdriver
