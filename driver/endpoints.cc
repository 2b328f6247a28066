/*
 * Queue elements and endpoints are blocks from the shared pool. An element carries its record
 * header and payload in one allocation. ElementQueue is a singly linked FIFO with head and tail,
 * and AppendTcpData packs TCP bytes into chunks on it. EndpointTable threads each endpoint through
 * a hash bucket chain and a doubly linked creation-order list. Forget unlinks from both and frees
 * the endpoint, whose destructor releases its four queues.
 */
#include "driver/endpoints.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/buffer_pool.h"

namespace nfapi {

QueueElement* NewChunk(uint32_t code, ENDPOINT_ID id) {
  // Every TCP chunk gets the full kTcpChunkMax room, so later appends can fill it in place.
  return NewDatagram(code, id, kTcpChunkMax);
}

QueueElement* NewDatagram(uint32_t code, ENDPOINT_ID id, size_t payload_size, size_t alignment) {
  void* block = Pool().Allocate(sizeof(QueueElement) + payload_size, alignment);
  if (!block) return nullptr;
  auto* element = static_cast<QueueElement*>(block);
  element->next = nullptr;
  // The length starts at 0; callers set it once they have copied the payload.
  element->header = RecordHeader{code, id, 0};
  return element;
}

void ReleaseElement(QueueElement* element) {
  Pool().Release(element);
}

void ElementQueue::PushBack(QueueElement* element) {
  element->next = nullptr;
  if (tail) {
    tail->next = element;
  } else {
    head = element;
  }
  tail = element;
}

void ElementQueue::PushFront(QueueElement* element) {
  element->next = head;
  head = element;
  // The tail changes only when the queue was empty, since the new head is then also the last
  // element.
  if (!tail) tail = element;
}

QueueElement* ElementQueue::PopFront() {
  QueueElement* element = head;
  if (!element) return nullptr;
  head = element->next;
  // Taking the last element clears the tail too, so an empty queue has both ends null.
  if (!head) tail = nullptr;
  element->next = nullptr;
  return element;
}

void ElementQueue::Clear() {
  while (QueueElement* element = PopFront()) ReleaseElement(element);
  // The count is zeroed whatever the users had added to it.
  bytes = 0;
}

bool AppendTcpData(ElementQueue& queue, uint32_t code, ENDPOINT_ID id, const void* data,
                   size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  QueueElement* last = queue.tail;
  // Data is merged only into a non-empty last chunk with room: a chunk holding 100 bytes takes 200
  // more only if 300 ≤ kTcpChunkMax.
  if (length != 0 && last && last->header.length != 0 &&
      last->header.length + length <= kTcpChunkMax) {
    std::memcpy(last->payload() + last->header.length, bytes, length);
    last->header.length += static_cast<uint32_t>(length);
    queue.bytes += length;
    return true;
  }
  // New chunks are built on a separate list, so a failed allocation releases them and leaves the
  // queue unchanged.
  ElementQueue fresh;
  size_t offset = 0;
  // The do-while gives length 0 one empty chunk, and a length of 2·kTcpChunkMax+1 three chunks:
  // full, full and 1 byte.
  do {
    QueueElement* chunk = NewChunk(code, id);
    if (!chunk) {
      fresh.Clear();
      return false;
    }
    size_t part = std::min(length - offset, kTcpChunkMax);
    if (part) std::memcpy(chunk->payload(), bytes + offset, part);
    chunk->header.length = static_cast<uint32_t>(part);
    fresh.PushBack(chunk);
    offset += part;
  } while (offset < length);
  while (QueueElement* chunk = fresh.PopFront()) queue.PushBack(chunk);
  queue.bytes += length;
  return true;
}

TcpEndpoint::~TcpEndpoint() {
  receive_data.Clear();
  send_data.Clear();
  receive_inject.Clear();
  send_inject.Clear();
}

UdpEndpoint::~UdpEndpoint() {
  receive_data.Clear();
  send_data.Clear();
  receive_inject.Clear();
  send_inject.Clear();
}

template <typename Endpoint>
std::unique_ptr<EndpointTable<Endpoint>> EndpointTable<Endpoint>::Create() {
  std::unique_ptr<EndpointTable> table(new (std::nothrow) EndpointTable);
  if (!table) return nullptr;
  // The trailing () zero-fills the buckets, so every chain starts empty.
  table->buckets_.reset(new (std::nothrow) Endpoint*[kBuckets]());
  if (!table->buckets_) return nullptr;
  return table;
}

template <typename Endpoint>
EndpointTable<Endpoint>::~EndpointTable() {
  while (oldest_) Forget(oldest_);
}

template <typename Endpoint>
Endpoint* EndpointTable<Endpoint>::Find(ENDPOINT_ID id) const {
  // Ids sharing a remainder share a chain: 1 and 12290 both go to bucket 1.
  for (Endpoint* endpoint = buckets_[id % kBuckets]; endpoint; endpoint = endpoint->bucket_next) {
    if (endpoint->id == id) return endpoint;
  }
  return nullptr;
}

template <typename Endpoint>
Endpoint* EndpointTable<Endpoint>::FindOrCreate(ENDPOINT_ID id, bool* created) {
  if (created) *created = false;
  if (Endpoint* endpoint = Find(id)) return endpoint;
  Endpoint* endpoint = Pool().New<Endpoint>(id);
  if (!endpoint) return nullptr;
  Endpoint*& bucket = buckets_[id % kBuckets];
  // A new endpoint goes to the front of its bucket chain and to the newest end of the order list.
  endpoint->bucket_next = bucket;
  bucket = endpoint;
  endpoint->older = newest_;
  if (newest_) {
    newest_->newer = endpoint;
  } else {
    oldest_ = endpoint;
  }
  newest_ = endpoint;
  ++size_;
  if (created) *created = true;
  return endpoint;
}

template <typename Endpoint>
void EndpointTable<Endpoint>::Forget(Endpoint* endpoint) {
  // Walking the links themselves lets the match be unlinked without keeping a previous pointer.
  for (Endpoint** link = &buckets_[endpoint->id % kBuckets]; *link; link = &(*link)->bucket_next) {
    if (*link == endpoint) {
      *link = endpoint->bucket_next;
      break;
    }
  }
  (endpoint->older ? endpoint->older->newer : oldest_) = endpoint->newer;
  (endpoint->newer ? endpoint->newer->older : newest_) = endpoint->older;
  --size_;
  Pool().Delete(endpoint);
}

// These explicit instantiations provide the code for the extern template declarations in the
// header.
template class EndpointTable<TcpEndpoint>;
template class EndpointTable<UdpEndpoint>;

}  // namespace nfapi
