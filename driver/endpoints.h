// Per-endpoint state of the session: the queues of data waiting for the handlers and for the
// driver, and the two tables (TCP and UDP) that find an endpoint by its id and keep every
// endpoint in creation order. Guarded by the session lock.
#ifndef DRIVER_ENDPOINTS_H_
#define DRIVER_ENDPOINTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/protocol.h"

namespace nfapi {

// One queued record: the header is followed by its payload in the same block, so the element
// goes to the out-buffer in one copy. A TCP chunk has room for kTcpChunkMax payload bytes; a UDP
// element holds exactly one datagram payload.
struct QueueElement {
  QueueElement* next;
  RecordHeader header;  // header.length: payload bytes in use

  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(QueueElement) == 24);

// A chunk fresh from the pool, or null. `code` and `id` fill its header; length 0.
QueueElement* NewChunk(uint32_t code, ENDPOINT_ID id);
// A UDP element for `payload_size` bytes; with `alignment` its size is rounded up to a multiple.
QueueElement* NewDatagram(uint32_t code, ENDPOINT_ID id, size_t payload_size, size_t alignment = 0);
void ReleaseElement(QueueElement* element);

// A byte-counted FIFO of elements. `bytes` is kept by the users: it counts what the queue is
// responsible for, including an element taken out for a write that has not finished yet.
struct ElementQueue {
  QueueElement* head = nullptr;
  QueueElement* tail = nullptr;
  uint64_t bytes = 0;

  bool empty() const { return head == nullptr; }
  void PushBack(QueueElement* element);
  void PushFront(QueueElement* element);
  QueueElement* PopFront();
  // Releases every element; the count becomes 0.
  void Clear();
};

// Queues TCP data as chunks of `code`: appended to the last chunk when that one is not empty
// and the sum stays within kTcpChunkMax, else in new chunks of up to kTcpChunkMax; an empty post
// gets a chunk of its own. All or nothing: false when memory runs out.
[[nodiscard]] bool AppendTcpData(ElementQueue& queue, uint32_t code, ENDPOINT_ID id,
                                 const void* data, size_t length);

// Internal TCP endpoint flags.
inline constexpr uint32_t kTcpIdleShutDown = 0x1;
inline constexpr uint32_t kTcpEstablished = 0x10;
inline constexpr uint32_t kTcpCloseReported = 0x20;
inline constexpr uint32_t kTcpReceiveEndMark = 0x40;

// Above these counts the driver is asked to stop delivering for the endpoint.
inline constexpr uint64_t kQueueLimit = 8388608;          // 8 MiB
inline constexpr uint64_t kTcpSendDataLimit = 262144;     // send-direction TCP data
inline constexpr uint64_t kReceiveDrainedLimit = 262144;  // receive-direction injection

struct TcpEndpoint {
  explicit TcpEndpoint(ENDPOINT_ID endpoint_id) : id(endpoint_id) {}
  ~TcpEndpoint();

  ENDPOINT_ID id;
  TcpConnInfo info{};
  uint32_t tick = 0;  // creation or last activity, ms
  ElementQueue receive_data;
  ElementQueue send_data;
  ElementQueue receive_inject;
  ElementQueue send_inject;
  bool suspended = false;  // as last told to the driver
  uint32_t flags = 0;
  bool receive_drained_reported = false;
  bool send_drained_reported = false;
  uint8_t close_payload[16]{};

  // Table links.
  TcpEndpoint* bucket_next = nullptr;
  TcpEndpoint* older = nullptr;
  TcpEndpoint* newer = nullptr;
};

struct UdpEndpoint {
  explicit UdpEndpoint(ENDPOINT_ID endpoint_id) : id(endpoint_id) {}
  ~UdpEndpoint();

  ENDPOINT_ID id;
  UdpConnInfo info{};
  UdpConnectRequest request{};
  ElementQueue receive_data;
  ElementQueue send_data;
  ElementQueue receive_inject;
  ElementQueue send_inject;
  bool suspended = false;
  bool receive_in_flight = false;
  uint8_t close_payload[16]{};

  UdpEndpoint* bucket_next = nullptr;
  UdpEndpoint* older = nullptr;
  UdpEndpoint* newer = nullptr;
};

// A chained hash table keyed by id, bucket = id mod kBuckets, with a list of its endpoints in
// creation order. It owns its endpoints (pool blocks) and releases them with their queues.
template <typename Endpoint>
class EndpointTable {
 public:
  static constexpr size_t kBuckets = 12289;

  // Null when memory runs out.
  static std::unique_ptr<EndpointTable> Create();
  ~EndpointTable();
  EndpointTable(const EndpointTable&) = delete;
  EndpointTable& operator=(const EndpointTable&) = delete;

  Endpoint* Find(ENDPOINT_ID id) const;
  // The endpoint of `id`, made when missing (`*created` tells); null when memory runs out.
  Endpoint* FindOrCreate(ENDPOINT_ID id, bool* created = nullptr);
  // Unlinks and releases the endpoint with everything queued in it.
  void Forget(Endpoint* endpoint);

  Endpoint* Oldest() const { return oldest_; }
  size_t size() const { return size_; }

 private:
  EndpointTable() = default;

  std::unique_ptr<Endpoint*[]> buckets_;
  Endpoint* oldest_ = nullptr;
  Endpoint* newest_ = nullptr;
  size_t size_ = 0;
};

extern template class EndpointTable<TcpEndpoint>;
extern template class EndpointTable<UdpEndpoint>;

}  // namespace nfapi

#endif  // DRIVER_ENDPOINTS_H_
