/*
 * Dispatches each record the system writes to the device to a handler chosen by its code. Each
 * handler first checks the payload length for that code. It then looks the endpoint up under the
 * shared state's mutex and either edits that state or calls the backend. Backend calls and Flush
 * run after the lock is released, so the mutex covers only map lookups and edits. A false result
 * refuses the record: a wrong length, an unknown id, an endpoint in the wrong stage, or a backend
 * failure.
 */
#include "filterdriver/system_answers.h"

#include <optional>
#include <utility>

#include "filterdriver/wire.h"

namespace filterdriver {

SystemAnswers::SystemAnswers(DeviceState& state) : state_(state) {}

bool SystemAnswers::Act(const nfapi::RecordHeader& header, const uint8_t* payload) {
  const uint64_t id = header.id;
  const uint32_t length = header.length;
  switch (header.code) {
    case nfapi::kTcpReceive:
    case nfapi::kTcpSend:
      // Both directions share one handler; the code decides whether the bytes go out as a send.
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

bool SystemAnswers::AddRule(uint32_t code, const uint8_t* payload, uint32_t length) {
  if (length != sizeof(nfapi::FilterRule)) return false;
  std::lock_guard lock(state_.mutex);
  // The rule is copied out of the unaligned payload; the head code puts it first, the other add
  // code last, and the rule table's own result is returned.
  return state_.rules.Add(ReadAs<nfapi::FilterRule>(payload), code == nfapi::kAddRuleHead);
}

bool SystemAnswers::ClearRules(uint32_t length) {
  if (length != 0) return false;
  std::lock_guard lock(state_.mutex);
  state_.rules.Clear();
  return true;
}

bool SystemAnswers::AnswerConnect(uint64_t id, const uint8_t* payload, uint32_t length) {
  if (length != sizeof(nfapi::TcpConnInfo)) return false;
  const auto info = ReadAs<nfapi::TcpConnInfo>(payload);
  // Block wins over filter: a blocked answer refuses the connect and needs no valid address, and
  // only an unblocked answer carrying the filter flag keeps the endpoint.
  const bool refuse = (info.filteringFlag & nfapi::NF_BLOCK) != 0;
  const bool keep = !refuse && (info.filteringFlag & nfapi::NF_FILTER) != 0;
  const std::optional<sockaddr_storage> remote = FromWireAddress(info.remoteAddress);
  if (!refuse && !remote) return false;  // the request stays open for a well-formed answer
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.tcp.find(id);
    // Each connect is answered once; a second answer for the same id is refused.
    if (endpoint == state_.tcp.end() || endpoint->second.answered) return false;
    if (keep) {
      endpoint->second.answered = true;
      endpoint->second.flags = info.filteringFlag;
      endpoint->second.flow.process_id = info.processId;
      endpoint->second.flow.remote = *remote;
    } else {
      // Refused or unfiltered connects drop the endpoint, so later records for this id find
      // nothing.
      state_.EraseTcpLocked(endpoint);
    }
  }
  // Runs outside the lock; remote is dereferenced only when not refused, and the earlier check
  // guarantees it holds a value then.
  state_.backend.CompleteConnect(
      id, refuse, refuse ? nullptr : reinterpret_cast<const sockaddr*>(&*remote), keep);
  return true;
}

bool SystemAnswers::AnswerUdpConnect(uint64_t id, uint32_t length) {
  if (length != sizeof(nfapi::UdpConnectRequest)) return false;
  // The socket's connect went ahead when it was reported; the answer only acknowledges it.
  std::lock_guard lock(state_.mutex);
  return state_.udp.count(id) > 0;
}

bool SystemAnswers::SuspendTcp(uint64_t id, bool suspend, uint32_t length) {
  if (length != 0) return false;
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.tcp.find(id);
    // Only established connections can be paused or resumed.
    if (endpoint == state_.tcp.end() || !endpoint->second.established) return false;
  }
  state_.UpdatePause(id, [suspend](TcpEndpoint& endpoint) { endpoint.suspended = suspend; });
  return true;
}

bool SystemAnswers::InjectTcp(uint32_t code, uint64_t id, const uint8_t* payload, uint32_t length) {
  if (length > nfapi::kTcpChunkMax) return false;
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.tcp.find(id);
    if (endpoint == state_.tcp.end() || !endpoint->second.established) return false;
  }
  return state_.backend.InjectTcp(id, code == nfapi::kTcpSend, payload, length);
}

bool SystemAnswers::SuspendUdp(uint64_t id, bool suspend, uint32_t length) {
  if (length != 0) return false;
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.udp.find(id);
    if (endpoint == state_.udp.end()) return false;
    endpoint->second.suspended = suspend;
    // Resuming moves the held records to the outbox in their order and then empties the hold, so
    // none is queued twice.
    if (!suspend) {
      // Held records already count in state_.queued_bytes.
      for (std::vector<uint8_t>& record : endpoint->second.held) {
        state_.outbox.push_back(std::move(record));
      }
      endpoint->second.held.clear();
    }
  }
  // Flush runs after the lock is released, on suspend as well as resume.
  state_.Flush();
  return true;
}

bool SystemAnswers::InjectDatagram(uint32_t code, uint64_t id, const uint8_t* payload,
                                   uint32_t length) {
  if (length < nfapi::kUdpDatagramHeaderSize) return false;
  // The payload starts with an address slot, followed by the options header at kAddressSlotSize.
  const std::optional<sockaddr_storage> remote = FromWireAddress(payload);
  if (!remote) return false;
  const auto options = ReadAs<nfapi::UdpOptions>(payload + nfapi::kAddressSlotSize);
  // This check comes before the subtraction, so data_offset never exceeds length and data_length
  // cannot wrap.
  if (options.optionsLength > length - nfapi::kUdpDatagramHeaderSize) return false;
  const size_t data_offset = nfapi::kUdpDatagramHeaderSize + options.optionsLength;
  const size_t data_length = length - data_offset;
  if (data_length > nfapi::kUdpDatagramMax) return false;
  {
    std::lock_guard lock(state_.mutex);
    // The endpoint is checked under the lock, but the backend is called after the lock is
    // released.
    if (state_.udp.count(id) == 0) return false;
  }
  const auto* to = reinterpret_cast<const sockaddr*>(&*remote);
  const uint8_t* data = payload + data_offset;
  // A send returns the backend's result directly and, unlike a receive, queues no can-receive
  // record.
  if (code == nfapi::kUdpSend) return state_.backend.InjectUdpSend(id, to, data, data_length);
  const bool delivered = state_.backend.InjectUdpReceive(id, to, data, data_length);
  // The system hands over one datagram towards the application at a time: it sends the next
  // when asked, delivered or not, or the socket would never get another answer. So the request
  // is never dropped, even when the system has fallen behind with its reading.
  {
    std::lock_guard lock(state_.mutex);
    // Looked up again because the lock was released around the backend call.
    if (state_.udp.count(id) != 0)
      state_.PushAlwaysLocked(MakeRecord(nfapi::kUdpCanReceive, id, nullptr, 0));
  }
  state_.Flush();
  return delivered;
}

bool SystemAnswers::SetTcpOption(uint64_t id, const uint8_t* payload, uint32_t length) {
  constexpr size_t kFixed = sizeof(nfapi::TcpOptionHeader) + nfapi::kTcpOptionPadding;
  if (length < kFixed) return false;
  const auto option = ReadAs<nfapi::TcpOptionHeader>(payload);
  // Level and both reserved fields must hold their fixed values, the value must be at least 4
  // bytes, and the record must end exactly after header, padding and value.
  if (option.level != nfapi::kTcpOptionLevel || option.reserved1 != nfapi::kTcpOptionReserved1 ||
      option.reserved2 != nfapi::kTcpOptionReserved2 || option.valueLength < 4 ||
      length != kFixed + option.valueLength) {
    return false;
  }
  // The connection itself is an ordinary socket of the backend; the option only needs a
  // connection to belong to.
  std::lock_guard lock(state_.mutex);
  return state_.tcp.count(id) > 0;
}

bool SystemAnswers::AnswerEcho(uint64_t id, uint32_t length) {
  if (length != 0) return false;
  std::lock_guard lock(state_.mutex);
  // Each echo id is answered once: erase removes it, and the counter grows only for ids that were
  // waiting.
  if (state_.echoes.erase(id) == 0) return false;
  ++state_.echoes_answered;
  return true;
}

bool SystemAnswers::NeverEstablished(uint64_t id, uint32_t length) {
  if (length != 0) return false;
  bool answered;
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.tcp.find(id);
    if (endpoint == state_.tcp.end()) return false;
    // Read before erasing: an answered connection is closed on the backend, while an unanswered
    // one has its pending connect completed as refused.
    answered = endpoint->second.answered;
    state_.EraseTcpLocked(endpoint);
  }
  if (answered) {
    state_.backend.CloseTcp(id);
  } else {
    state_.backend.CompleteConnect(id, true, nullptr, false);
  }
  return true;
}

}  // namespace filterdriver
