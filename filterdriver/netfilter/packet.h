// The addresses and payload of a queued IP packet.
#ifndef FILTERDRIVER_NETFILTER_PACKET_H_
#define FILTERDRIVER_NETFILTER_PACKET_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace filterdriver::netfilter {

struct Packet {
  int protocol;       // IPPROTO_TCP or IPPROTO_UDP
  bool syn;           // TCP: SYN without ACK
  uint32_t sequence;  // TCP: the sequence number, in host order; a SYN's tells its connection
  sockaddr_storage source;
  sockaddr_storage destination;
  const uint8_t* payload;  // UDP: the datagram's bytes, inside the parsed buffer
  size_t payload_len;
};

// Reads an IPv4 or IPv6 packet carrying TCP or UDP; nothing for anything else or a truncated
// packet.
[[nodiscard]] std::optional<Packet> ParsePacket(const uint8_t* data, size_t len);

// Whether two socket addresses have the same family, address and port.
[[nodiscard]] bool SameEndpoint(const sockaddr* a, const sockaddr* b);

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_PACKET_H_
