// The operations that the packet interception calls, from any thread, handlers included.
#include <cstring>

#include "driver/auto_lock.h"
#include "driver/buffer_pool.h"
#include "driver/control.h"
#include "driver/injection.h"
#include "driver/nfapi.h"
#include "driver/record_writer.h"
#include "driver/session.h"

namespace nfapi {
namespace {

// Checks run in a fixed order under session.lock: device (NOT_INITIALIZED), then arguments (FAIL),
// then endpoint (INVALID_ENDPOINT_ID). A null data pointer is accepted only with a length of 0,
// which ends the stream.
NF_STATUS InjectTcp(ENDPOINT_ID id, uint32_t code, const char* data, int len) {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.device) return NOT_INITIALIZED;
  if (len < 0 || (len > 0 && !data)) return FAIL;
  TcpEndpoint* endpoint = session.tcp->Find(id);
  if (!endpoint) return INVALID_ENDPOINT_ID;
  return QueueTcpInjectionLocked(endpoint, code, data, static_cast<size_t>(len));
}

NF_STATUS InjectUdp(ENDPOINT_ID id, uint32_t code, const unsigned char* remoteAddress,
                    const char* data, int len, const UdpOptions* options) {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.device) return NOT_INITIALIZED;
  // Unlike TCP, data must be non-null even for an empty datagram, and the length is capped at
  // kUdpDatagramMax, 131072 bytes.
  if (!remoteAddress || !data || len < 0 || static_cast<size_t>(len) > kUdpDatagramMax) {
    return FAIL;
  }
  // A datagram that can never fit the out-buffer would block its queue for good.
  if (sizeof(RecordHeader) + UdpInjectionSize(len, options) > session.out_size) return FAIL;
  UdpEndpoint* endpoint = session.udp->Find(id);
  if (!endpoint) return INVALID_ENDPOINT_ID;
  return QueueUdpInjectionLocked(endpoint, code, remoteAddress, data, static_cast<size_t>(len),
                                 options);
}

}  // namespace

// session.lock is held across the whole write, so other operations wait until the driver has taken
// the rule. The rule is copied into the out-buffer before its ipFamily is converted, so the
// caller's rule is left as it was passed.
NF_STATUS addFilterRule(const FilterRule* rule, bool toHead) {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.device) return NOT_INITIALIZED;
  if (!rule) return FAIL;
  return WriteRecord(toHead ? kAddRuleHead : kAddRuleTail, 0, rule, sizeof(*rule));
}

NF_STATUS clearFilterRules() {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.device) return NOT_INITIALIZED;
  // A header-only record with id 0 and no payload.
  return WriteRecord(kClearRules, 0, nullptr, 0);
}

NF_STATUS injectTcpReceive(ENDPOINT_ID id, const char* data, int len) {
  return InjectTcp(id, kTcpReceive, data, len);
}

NF_STATUS injectTcpSend(ENDPOINT_ID id, const char* data, int len) {
  return InjectTcp(id, kTcpSend, data, len);
}

NF_STATUS injectUdpReceive(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* data,
                           int len, const UdpOptions* options) {
  return InjectUdp(id, kUdpReceive, remoteAddress, data, len, options);
}

NF_STATUS injectUdpSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* data,
                        int len, const UdpOptions* options) {
  return InjectUdp(id, kUdpSend, remoteAddress, data, len, options);
}

NF_STATUS closeTcp(ENDPOINT_ID id) {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  // Without a device this returns FAIL, not NOT_INITIALIZED.
  if (!session.device) return FAIL;
  // A known endpoint first gets a zero-length send injection, which ends its outgoing stream; the
  // status of that injection is ignored.
  if (TcpEndpoint* endpoint = session.tcp->Find(id)) {
    (void)QueueTcpInjectionLocked(endpoint, kTcpSend, nullptr, 0);
  }
  // The close request goes out whether or not the id was found, and SUCCESS is returned either
  // way.
  RequestCloseTcp(session.device, id);
  return SUCCESS;
}

NF_STATUS updateSelection(const void* change, uint32_t length) {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.device) return NOT_INITIALIZED;
  // The length must at least cover the 16-byte SelectionChange header.
  if (!change || length < sizeof(SelectionChange)) return FAIL;
  return RequestSelection(session.device, change, length) ? SUCCESS : FAIL;
}

NF_STATUS setTcpOption(ENDPOINT_ID id, int optionName, const void* value, int length) {
  Session& session = TheSession();
  AutoLock guard(session.lock);
  if (!session.device) return NOT_INITIALIZED;
  if (!value || length < 4) return FAIL;
  if (!session.tcp->Find(id)) return INVALID_ENDPOINT_ID;
  // The payload is the option header, the value and three zero bytes: a 4-byte value gives 24 + 4
  // + 3 = 31 payload bytes, or a 47-byte record with its header.
  size_t size = sizeof(TcpOptionHeader) + static_cast<size_t>(length) + kTcpOptionPadding;
  // A payload too large for the out-buffer reports IO_ERROR, the same status WriteRecord gives for
  // that case.
  if (sizeof(RecordHeader) + size > session.out_size) return IO_ERROR;
  auto* payload = static_cast<uint8_t*>(Pool().Allocate(size));
  if (!payload) return FAIL;
  TcpOptionHeader header{kTcpOptionLevel, kTcpOptionReserved1, kTcpOptionReserved2,
                         static_cast<uint32_t>(optionName), static_cast<uint32_t>(length)};
  std::memcpy(payload, &header, sizeof(header));
  std::memcpy(payload + sizeof(header), value, static_cast<size_t>(length));
  std::memset(payload + sizeof(header) + length, 0, kTcpOptionPadding);
  NF_STATUS status = WriteRecord(kTcpSetOption, id, payload, size);
  // WriteRecord has copied the payload into the out-buffer whenever it uses it, so the pooled
  // block can be returned whatever the status.
  Pool().Release(payload);
  return status;
}

}  // namespace nfapi
