/*
 * Turns a raw queued IP packet into a Packet. ParsePacket picks IPv4 or IPv6 by the version
 * nibble, the per-family parser fills the addresses and finds the transport header, and
 * ParseTransport fills the ports, the SYN flag and sequence, or the UDP payload. A packet that is
 * short, a later fragment, or neither TCP nor UDP yields nothing. The UDP payload points into the
 * caller's buffer, so it is valid only while that buffer lives.
 */
#include "filterdriver/netfilter/packet.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <cstring>

namespace filterdriver::netfilter {
namespace {

// Expects the caller to have set the address family of source and destination already, since the
// sockaddr type is chosen from source.ss_family. Ports stay in network byte order, which is how
// sin_port holds them.
bool ParseTransport(int protocol, const uint8_t* l4, size_t len, Packet* p) {
  uint16_t sport, dport;
  if (protocol == IPPROTO_TCP) {
    if (len < sizeof(tcphdr)) return false;
    tcphdr tcp;
    memcpy(&tcp, l4, sizeof tcp);
    sport = tcp.source;
    dport = tcp.dest;
    // Only a bare SYN, the opening of a connection, counts; a SYN-ACK does not.
    p->syn = tcp.syn && !tcp.ack;
    p->sequence = ntohl(tcp.seq);
    // TCP payload is never exposed; only header fields are used.
    p->payload = nullptr;
    p->payload_len = 0;
  } else if (protocol == IPPROTO_UDP) {
    if (len < sizeof(udphdr)) return false;
    udphdr udp;
    memcpy(&udp, l4, sizeof udp);
    sport = udp.source;
    dport = udp.dest;
    size_t udp_len = ntohs(udp.len);
    // Queued copies may lack a final length on large sends; trust the buffer then.
    if (udp_len < sizeof(udphdr) || udp_len > len) udp_len = len;
    p->syn = false;
    p->sequence = 0;
    p->payload = l4 + sizeof(udphdr);
    p->payload_len = udp_len - sizeof(udphdr);
  } else {
    return false;
  }
  p->protocol = protocol;
  if (p->source.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&p->source)->sin_port = sport;
    reinterpret_cast<sockaddr_in*>(&p->destination)->sin_port = dport;
  } else {
    reinterpret_cast<sockaddr_in6*>(&p->source)->sin6_port = sport;
    reinterpret_cast<sockaddr_in6*>(&p->destination)->sin6_port = dport;
  }
  return true;
}

std::optional<Packet> Parse4(const uint8_t* data, size_t len) {
  if (len < sizeof(iphdr)) return std::nullopt;
  iphdr ip;
  memcpy(&ip, data, sizeof ip);
  // ihl counts 32-bit words: 5 gives the minimal 20-byte header, and anything below 5 or past the
  // buffer is rejected.
  size_t header = ip.ihl * 4u;
  if (header < sizeof(iphdr) || header > len) return std::nullopt;
  // The mask keeps the 13-bit fragment offset and drops the flags, so a first fragment with
  // more-fragments set still parses.
  if ((ntohs(ip.frag_off) & 0x1fff) != 0) return std::nullopt;  // not a first fragment
  Packet p{};
  auto* src = reinterpret_cast<sockaddr_in*>(&p.source);
  auto* dst = reinterpret_cast<sockaddr_in*>(&p.destination);
  src->sin_family = dst->sin_family = AF_INET;
  src->sin_addr.s_addr = ip.saddr;
  dst->sin_addr.s_addr = ip.daddr;
  if (!ParseTransport(ip.protocol, data + header, len - header, &p)) return std::nullopt;
  return p;
}

std::optional<Packet> Parse6(const uint8_t* data, size_t len) {
  if (len < sizeof(ip6_hdr)) return std::nullopt;
  ip6_hdr ip;
  memcpy(&ip, data, sizeof ip);
  Packet p{};
  auto* src = reinterpret_cast<sockaddr_in6*>(&p.source);
  auto* dst = reinterpret_cast<sockaddr_in6*>(&p.destination);
  src->sin6_family = dst->sin6_family = AF_INET6;
  src->sin6_addr = ip.ip6_src;
  dst->sin6_addr = ip.ip6_dst;
  int next = ip.ip6_nxt;
  size_t offset = sizeof(ip6_hdr);
  // Skip the extension headers a local sender may add.
  for (int i = 0; i < 8; ++i) {
    if (next != IPPROTO_HOPOPTS && next != IPPROTO_ROUTING && next != IPPROTO_DSTOPTS &&
        next != IPPROTO_FRAGMENT) {
      break;
    }
    // Every extension header is at least 8 bytes, which also makes the bytes at offset+1 and
    // offset+2 readable.
    if (offset + 8 > len) return std::nullopt;
    if (next == IPPROTO_FRAGMENT) {
      uint16_t frag;
      memcpy(&frag, data + offset + 2, 2);
      // 0xfff8 keeps the offset and drops the reserved bits and the more-fragments flag.
      if ((ntohs(frag) & 0xfff8) != 0) return std::nullopt;  // not a first fragment
      next = data[offset];
      offset += 8;
    } else {
      int ext = data[offset];
      // The length byte counts 8-octet units beyond the first: 0 means 8 bytes, 1 means 16. This
      // may move offset past len; the check on the next turn or after the loop rejects that.
      offset += (data[offset + 1] + 1u) * 8u;
      next = ext;
    }
  }
  if (offset > len) return std::nullopt;
  if (!ParseTransport(next, data + offset, len - offset, &p)) return std::nullopt;
  return p;
}

}  // namespace

std::optional<Packet> ParsePacket(const uint8_t* data, size_t len) {
  if (len < 1) return std::nullopt;
  // The high nibble of the first byte is the IP version in both families.
  switch (data[0] >> 4) {
    case 4:
      return Parse4(data, len);
    case 6:
      return Parse6(data, len);
    default:
      return std::nullopt;
  }
}

bool SameEndpoint(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  // IPv6 compares port and address only; flow info and scope id are ignored, and families other
  // than these two never match.
  if (a->sa_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace filterdriver::netfilter
