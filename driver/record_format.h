// Records as they cross the shared buffers. Socket addresses carry the wire families 2 and 23
// there; everywhere else in the process they carry the platform's AF_INET and AF_INET6. The
// conversions below run where records are read and written, and nowhere else. Nothing here
// touches the session: the format alone.
#ifndef DRIVER_RECORD_FORMAT_H_
#define DRIVER_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/protocol.h"

namespace nfapi {

// One record of the in-buffer; `payload` points into the buffer.
struct RecordView {
  uint32_t code;
  ENDPOINT_ID id;
  uint32_t length;
  const uint8_t* payload;
};

// Calls `on_record` for each whole record in the first `valid` bytes of `buffer`, in order. The
// walk ends at fewer than 16 remaining bytes or at the first record that does not fit.
// Returns the number of records visited.
template <typename OnRecord>
size_t ParseRecords(const uint8_t* buffer, size_t valid, OnRecord&& on_record) {
  size_t offset = 0;
  size_t count = 0;
  while (valid - offset >= sizeof(RecordHeader)) {
    RecordHeader header;
    std::memcpy(&header, buffer + offset, sizeof(header));
    if (header.length > valid - offset - sizeof(RecordHeader)) break;
    on_record(
        RecordView{header.code, header.id, header.length, buffer + offset + sizeof(RecordHeader)});
    offset += sizeof(RecordHeader) + header.length;
    ++count;
  }
  return count;
}

// A UDP datagram payload (remote address slot, UdpOptions, options, data) whose options fit in
// its `length` bytes; the data is what follows them.
bool DatagramWellFormed(const uint8_t* payload, size_t length);

uint16_t FamilyFromWire(uint16_t family);
uint16_t FamilyToWire(uint16_t family);
// Converts the family of the socket address slot at `slot` in place.
void AddressFromWire(uint8_t* slot);
void AddressToWire(uint8_t* slot);

// The payload of a record of `code` as it arrives (wire families) or leaves (platform families):
// every family field in it is converted in place. Payloads too short for their code are left
// alone; readers check lengths before use.
void PayloadFromWire(uint32_t code, uint8_t* payload, size_t length);
void PayloadToWire(uint32_t code, uint8_t* payload, size_t length);

}  // namespace nfapi

#endif  // DRIVER_RECORD_FORMAT_H_
