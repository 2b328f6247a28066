// The control header shared by the filter driver and its user-mode side: the layouts and values
// of what crosses the device. Everything here is packed and little-endian. Socket addresses on
// the wire carry the family values 2 (IPv4) and 23 (IPv6); the user-mode side converts them to
// the platform's own families where it reads and writes records, and nowhere else.
#ifndef DRIVER_PROTOCOL_H_
#define DRIVER_PROTOCOL_H_

#include <cstddef>
#include <cstdint>

namespace nfapi {

using ENDPOINT_ID = uint64_t;

inline constexpr char kDevicePrefix[] = "\\\\.\\Duradi";  // followed by the driver name

// Address families as the driver writes them.
inline constexpr uint16_t kWireFamilyIpv4 = 2;
inline constexpr uint16_t kWireFamilyIpv6 = 23;
// A socket address slot in a record; an IPv4 address fills the first 16 bytes.
inline constexpr size_t kAddressSlotSize = 28;

// Device control requests.
inline constexpr uint32_t kIoctlOpen = 0x12C800;             // out: 4 x u64 buffer addresses/sizes
inline constexpr uint32_t kIoctlTcpLocalAddress = 0x220194;  // in/out: header + 28 bytes
inline constexpr uint32_t kIoctlProcessImage = 0x220198;     // in: u32 pid; out: UTF-16LE text
inline constexpr uint32_t kIoctlReady = 0x22019C;            // out: 4 bytes
inline constexpr uint32_t kIoctlCloseTcp = 0x2201A0;         // in: u64 endpoint id
inline constexpr uint32_t kIoctlSelection = 0x2201A4;        // in: one SelectionChange

#pragma pack(push, 1)

struct RecordHeader {
  uint32_t code;
  ENDPOINT_ID id;
  uint32_t length;  // payload bytes that follow
};
static_assert(sizeof(RecordHeader) == 16);

// The 32 bytes that kIoctlOpen returns: where the driver mapped the two shared buffers.
struct SharedBuffers {
  uint64_t in_buffer;  // driver -> system records
  uint64_t in_size;
  uint64_t out_buffer;  // system -> driver records
  uint64_t out_size;
};
static_assert(sizeof(SharedBuffers) == 32);

struct TcpConnInfo {
  uint32_t filteringFlag;
  uint32_t processId;
  uint8_t reserved[3];  // passed through unchanged
  uint8_t localAddress[kAddressSlotSize];
  uint8_t remoteAddress[kAddressSlotSize];
};
static_assert(sizeof(TcpConnInfo) == 67);

struct UdpConnInfo {
  uint32_t processId;
  uint16_t ipFamily;
  uint8_t reserved[34];  // passed through unchanged
};
static_assert(sizeof(UdpConnInfo) == 40);

struct UdpConnectRequest {
  uint32_t filteringFlag;
  uint8_t reserved[62];  // passed through unchanged
};
static_assert(sizeof(UdpConnectRequest) == 66);

// Followed by optionsLength bytes of ancillary data.
struct UdpOptions {
  uint32_t flags;
  uint32_t optionsLength;
};
static_assert(sizeof(UdpOptions) == 8);

struct FilterRule {
  int32_t protocol;  // 6 TCP, 17 UDP, 0 any
  uint8_t reserved1[4];
  uint8_t direction;  // 2: outgoing
  uint8_t reserved2[4];
  uint16_t ipFamily;  // 0: any
  uint8_t reserved3[32];
  uint8_t remoteIpAddress[16];
  uint8_t remoteIpAddressMask[16];
  uint32_t filteringFlag;
};
static_assert(sizeof(FilterRule) == 83);

// Payload of code 23.
struct TcpOptionHeader {
  uint64_t level;      // kTcpOptionLevel
  uint32_t reserved1;  // 0x200
  uint32_t reserved2;  // 0x300
  uint32_t optionName;
  uint32_t valueLength;  // followed by the value and three zero bytes
};
static_assert(sizeof(TcpOptionHeader) == 24);

// Which traffic the system's filters could select, so that the driver need present nothing else
// to the system: the rest passes without waiting for an answer. The system sends one change per
// request (kIoctlSelection); until the first one, anything could be selected.
struct SelectionChange {
  uint32_t kind;    // SelectionKind
  uint32_t action;  // of the filter added: 0 ignore, 1 block, 2 redirect
  // Counts of what follows, in this order: ports (u16 each, network order), ranges
  // (SelectionRange each), names (u16 length then the bytes, each). Domains are only counted.
  uint16_t ports;
  uint16_t ranges;
  uint16_t names;
  uint16_t domains;
};
static_assert(sizeof(SelectionChange) == 16);

struct SelectionRange {
  uint8_t length;       // address bytes: 4 or 16
  uint8_t prefix;       // leading bits of `network` that count
  uint8_t network[16];  // the first `length` bytes
};
static_assert(sizeof(SelectionRange) == 18);

#pragma pack(pop)

enum SelectionKind : uint32_t {
  kSelectionClear = 0,       // nothing is selected: the filters were removed
  kSelectionConnection = 1,  // a connection filter was added after those before it
  kSelectionLookup = 2,      // a domain filter was added after those before it
  kSelectionEverything = 3,  // the system cannot tell: anything may be selected
};
// What one change may carry at most.
inline constexpr size_t kSelectionChangeMax = 1 << 20;

inline constexpr uint64_t kTcpOptionLevel = 0x401;
inline constexpr uint32_t kTcpOptionReserved1 = 0x200;
inline constexpr uint32_t kTcpOptionReserved2 = 0x300;
inline constexpr size_t kTcpOptionPadding = 3;

// Filtering flags of TcpConnInfo and FilterRule.
inline constexpr uint32_t NF_BLOCK = 0x1;       // refuse the connection
inline constexpr uint32_t NF_FILTER = 0x2;      // keep it in user mode; present UDP
inline constexpr uint32_t NF_SUSPENDED = 0x40;  // the reply is not sent now
inline constexpr uint32_t NF_INDICATE_CONNECT_REQUESTS = 0x10;

// UDP datagram payload (codes 10 and 11): remote address slot, UdpOptions, options, data.
inline constexpr size_t kUdpDatagramHeaderSize = kAddressSlotSize + sizeof(UdpOptions);  // 36
inline constexpr size_t kUdpDatagramMax = 131072;
// TCP data per record.
inline constexpr size_t kTcpChunkMax = 8192;

// IP packet records: 22 bytes of options before the packet; bit 0 of byte 18 drops it.
inline constexpr size_t kIpPacketOptionsSize = 22;

// Record codes. Driver to system:
enum RecordCode : uint32_t {
  kTcpConnected = 0,
  kTcpClosed = 1,
  kTcpReceive = 2,
  kTcpSend = 3,
  kTcpCanReceive = 4,
  kTcpCanSend = 5,
  kTcpSuspend = 6,  // system to driver
  kTcpResume = 7,   // system to driver
  kUdpCreated = 8,
  kUdpClosed = 9,
  kUdpReceive = 10,
  kUdpSend = 11,
  kUdpCanReceive = 12,
  kUdpCanSend = 13,
  kUdpSuspend = 14,   // system to driver
  kUdpResume = 15,    // system to driver
  kAddRuleHead = 16,  // system to driver
  kAddRuleTail = 17,  // system to driver
  kClearRules = 18,   // system to driver
  kTcpConnectRequest = 19,
  kUdpConnectRequest = 20,
  kTcpSetOption = 23,  // system to driver
  kEcho = 25,
  kTcpNeverEstablished = 26,  // system to driver
  kTcpReceiveEnd = 27,
  kIpPacket4 = 28,
  kIpPacket6 = 29,
};

}  // namespace nfapi

#endif  // DRIVER_PROTOCOL_H_
