// Reads arbitrary bytes as the driver's in-buffer, first with the bare record walk and each
// payload check and conversion on an exact-size copy, then the way the I/O thread does: filed
// with their endpoints under the session lock and delivered to handlers that touch every byte
// they are given. No device and no threads: writes to the driver fail and the jobs run here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/auto_lock.h"
#include "driver/filing.h"
#include "driver/record_format.h"
#include "driver/session.h"

namespace nfapi {
namespace {

volatile uint8_t sink;

// Reads every byte, so that the sanitizer sees a range that is not the driver's.
void Touch(const void* data, int length) {
  if (length < 0) abort();
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i) sum ^= bytes[i];
  sink = sum;
}

void OnNothing() {}
void OnId(ENDPOINT_ID) {}
void OnTcpInfo(ENDPOINT_ID, TcpConnInfo* info) {
  Touch(info, sizeof(*info));
}
void OnTcpData(ENDPOINT_ID, const char* buf, int len) {
  Touch(buf, len);
}
void OnUdpInfo(ENDPOINT_ID, UdpConnInfo* info) {
  Touch(info, sizeof(*info));
}
void OnUdpRequest(ENDPOINT_ID, UdpConnectRequest* request) {
  Touch(request, sizeof(*request));
}
void OnUdpData(ENDPOINT_ID, const unsigned char* remote, const char* buf, int len,
               UdpOptions* options) {
  Touch(remote, kAddressSlotSize);
  Touch(options, sizeof(*options));
  // The options sit between the header and the data, wholly inside the datagram.
  if (buf != reinterpret_cast<const char*>(options + 1) + options->optionsLength) abort();
  Touch(options + 1, static_cast<int>(options->optionsLength));
  Touch(buf, len);
}

EventHandlers handlers = {OnNothing, OnNothing, OnTcpInfo, OnTcpInfo, OnTcpInfo,    OnTcpData,
                          OnTcpData, OnId,      OnId,      OnUdpInfo, OnUdpRequest, OnUdpInfo,
                          OnUdpData, OnUdpData, OnId,      OnId};

void CheckPayload(const RecordView& record) {
  // Exact-size copies, so that a read past the payload is caught.
  auto copy = std::make_unique<uint8_t[]>(record.length);
  std::memcpy(copy.get(), record.payload, record.length);
  (void)DatagramWellFormed(copy.get(), record.length);
  PayloadFromWire(record.code, copy.get(), record.length);
  PayloadToWire(record.code, copy.get(), record.length);
}

// The bare walk: every record lies inside the buffer, one after the other, and what is left
// after the last one is not a whole record.
size_t Walk(const uint8_t* data, size_t size) {
  size_t end = 0;
  size_t count = ParseRecords(data, size, [&](const RecordView& record) {
    if (record.payload != data + end + sizeof(RecordHeader)) abort();
    if (record.length > size - end - sizeof(RecordHeader)) abort();
    end += sizeof(RecordHeader) + record.length;
    CheckPayload(record);
  });
  if (size - end >= sizeof(RecordHeader)) {
    RecordHeader next;
    std::memcpy(&next, data + end, sizeof(next));
    if (next.length <= size - end - sizeof(RecordHeader)) abort();
  }
  return count;
}

template <typename Queue>
void RunJobs(Queue& queue) {
  while (ThreadJob* job = queue.NextJob()) {
    job->Execute();
    queue.JobFinished(job);
  }
}

template <typename Endpoint>
void ForgetAll(EndpointTable<Endpoint>& table) {
  while (Endpoint* endpoint = table.Oldest()) table.Forget(endpoint);
}

Session& SessionWithoutDevice() {
  Session& session = TheSession();
  session.handlers = &handlers;
  session.tcp = EndpointTable<TcpEndpoint>::Create();
  session.udp = EndpointTable<UdpEndpoint>::Create();
  if (!session.tcp || !session.udp) abort();
  return session;
}

}  // namespace
}  // namespace nfapi

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nfapi;
  static Session& session = SessionWithoutDevice();

  size_t walked = Walk(data, size);
  size_t filed;
  {
    AutoLock guard(session.lock);
    filed = FileRecordsLocked(data, size);
  }
  if (filed != walked) abort();
  RunJobs(session.dispatch);
  RunJobs(session.injection);

  AutoLock guard(session.lock);
  ForgetAll(*session.tcp);
  ForgetAll(*session.udp);
  session.dispatch.Clear();
  session.injection.Clear();
  return 0;
}
