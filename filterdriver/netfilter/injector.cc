/*
 * Builds whole UDP datagrams, with IPv4 or IPv6 header, UDP header and checksum, and sends them on
 * two raw sockets opened once and marked with kExemptMark. Send checks the size and matching
 * families, then hands off by family. Send4 first tries the datagram unfragmented and, on
 * EMSGSIZE, resends it as IPv4 fragments under one random identifier. Send6 does the same with a
 * fragment header in each piece.
 */
#include "filterdriver/netfilter/injector.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "filterdriver/netfilter/marks.h"

namespace filterdriver::netfilter {
namespace {

// 65535, the largest IPv4 total length, less the 20-byte IP header and the 8-byte UDP header.
constexpr size_t kMaxDatagram = 65507;
// Fragments of a datagram too large for the link, as a router would accept them anywhere.
constexpr size_t kFragmentPayload = 1232;

// Adds the bytes as big-endian 16-bit words; a trailing odd byte counts as the high half of a
// word, so {0x12, 0x34, 0x56} adds 0x1234 + 0x5600.
uint32_t SumWords(const void* data, size_t len, uint32_t sum) {
  auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
  return sum;
}

// Carries the bits above 16 back into the low half, then complements: 0x1ABCD becomes 0xABCE and
// is returned as 0x5431.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The UDP header with its checksum over the pseudo-header of the given addresses.
udphdr UdpHeader(const void* src, const void* dst, size_t addr_len, uint16_t sport, uint16_t dport,
                 const uint8_t* data, size_t len) {
  // Ports come in network order from the sockaddr and are stored unchanged; check stays zero while
  // the header is summed.
  udphdr udp{};
  udp.source = sport;
  udp.dest = dport;
  udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + len));
  uint32_t sum = SumWords(src, addr_len, 0);
  sum = SumWords(dst, addr_len, sum);
  // Pseudo-header protocol and UDP length, added as plain numbers, which gives the same folded sum
  // as the IPv6 32-bit length form for lengths below 65536.
  sum += IPPROTO_UDP;
  sum += static_cast<uint32_t>(sizeof(udphdr) + len);
  sum = SumWords(&udp, sizeof udp, sum);
  sum = SumWords(data, len, sum);
  uint16_t check = htons(Fold(sum));
  // In UDP a zero checksum means none was computed, so a computed zero is sent as all ones.
  udp.check = check == 0 ? 0xffff : check;
  return udp;
}

// SO_MARK needs network admin rights; without them the socket is closed and -1 returned.
int MarkedSocket(int family, int type, int protocol) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  uint32_t mark = kExemptMark;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<Injector> Injector::Open(std::string* error) {
  int raw4 = MarkedSocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int raw6 = MarkedSocket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
  // Datagrams sent on for applications include broadcasts, which the kernel refuses without it.
  int on = 1;
  if (raw4 >= 0 && setsockopt(raw4, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    close(raw4);
    raw4 = -1;
  }
  // On any failure both sockets are closed, so the Injector only ever exists with two open
  // descriptors.
  if (raw4 < 0 || raw6 < 0) {
    *error = std::string("raw sockets: ") + strerror(errno);
    if (raw4 >= 0) close(raw4);
    if (raw6 >= 0) close(raw6);
    return nullptr;
  }
  return std::unique_ptr<Injector>(new Injector(raw4, raw6));
}

Injector::~Injector() {
  close(raw4_);
  close(raw6_);
}

bool Injector::Send(const sockaddr* source, const sockaddr* destination, const uint8_t* data,
                    size_t len) {
  if (len > kMaxDatagram || source->sa_family != destination->sa_family) return false;
  if (source->sa_family == AF_INET) return Send4(source, destination, data, len);
  if (source->sa_family == AF_INET6) return Send6(source, destination, data, len);
  return false;
}

bool Injector::Send4(const sockaddr* source, const sockaddr* destination, const uint8_t* data,
                     size_t len) {
  auto* src = reinterpret_cast<const sockaddr_in*>(source);
  auto* dst = reinterpret_cast<const sockaddr_in*>(destination);
  udphdr udp =
      UdpHeader(&src->sin_addr, &dst->sin_addr, 4, src->sin_port, dst->sin_port, data, len);
  // The transport bytes: header then data, cut into fragments when the link refuses them whole.
  std::vector<uint8_t> l4(sizeof udp + len);
  memcpy(l4.data(), &udp, sizeof udp);
  if (len > 0) memcpy(l4.data() + sizeof udp, data, len);
  // Id 0 and whole-datagram pieces for the first try; after an EMSGSIZE the outer loop retries
  // with 1232-byte pieces and a random non-zero id.
  uint16_t id = 0;
  size_t piece = l4.size();
  for (;;) {
    bool sent_all = true;
    for (size_t offset = 0; offset < l4.size(); offset += piece) {
      size_t n = std::min(piece, l4.size() - offset);
      iphdr ip{};
      ip.version = 4;
      ip.ihl = 5;
      ip.ttl = 64;
      ip.protocol = IPPROTO_UDP;
      ip.saddr = src->sin_addr.s_addr;
      ip.daddr = dst->sin_addr.s_addr;
      ip.id = id;  // 0: the kernel picks one for an unfragmented datagram
      bool more = offset + n < l4.size();
      // The offset counts 8-byte units, which is why kFragmentPayload is a multiple of 8: 3008
      // transport bytes go out as 1232, 1232 and 544 bytes at units 0, 154 and 308, with MF on the
      // first two.
      ip.frag_off = htons(static_cast<uint16_t>((more ? IP_MF : 0) | (offset / 8)));
      ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + n));
      std::vector<uint8_t> packet(sizeof ip + n);
      memcpy(packet.data(), &ip, sizeof ip);
      memcpy(packet.data() + sizeof ip, l4.data() + offset, n);
      if (sendto(raw4_, packet.data(), packet.size(), 0, destination, sizeof(sockaddr_in)) < 0) {
        // Only the first, whole-datagram try falls back; a fragment that is still too large fails
        // the send.
        if (errno == EMSGSIZE && piece > kFragmentPayload) {
          sent_all = false;
          break;
        }
        return false;
      }
    }
    if (sent_all) return true;
    piece = kFragmentPayload;
    while (id == 0) (void)!getrandom(&id, sizeof id, 0);
  }
}

bool Injector::Send6(const sockaddr* source, const sockaddr* destination, const uint8_t* data,
                     size_t len) {
  auto* src = reinterpret_cast<const sockaddr_in6*>(source);
  auto* dst = reinterpret_cast<const sockaddr_in6*>(destination);
  udphdr udp =
      UdpHeader(&src->sin6_addr, &dst->sin6_addr, 16, src->sin6_port, dst->sin6_port, data, len);
  std::vector<uint8_t> l4(sizeof udp + len);
  memcpy(l4.data(), &udp, sizeof udp);
  if (len > 0) memcpy(l4.data() + sizeof udp, data, len);
  // The port field of a raw IPv6 destination names a protocol: it must stay zero.
  sockaddr_in6 to = *dst;
  // The copy keeps the caller's address untouched.
  to.sin6_port = 0;
  auto send = [&](const std::vector<uint8_t>& packet) {
    return sendto(raw6_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) >= 0;
  };
  ip6_hdr ip{};
  // Version 6 in the top four bits, with traffic class and flow label left zero.
  ip.ip6_flow = htonl(6u << 28);
  ip.ip6_hlim = 64;
  ip.ip6_src = src->sin6_addr;
  ip.ip6_dst = dst->sin6_addr;

  ip.ip6_plen = htons(static_cast<uint16_t>(l4.size()));
  ip.ip6_nxt = IPPROTO_UDP;
  std::vector<uint8_t> whole(sizeof ip + l4.size());
  memcpy(whole.data(), &ip, sizeof ip);
  memcpy(whole.data() + sizeof ip, l4.data(), l4.size());
  if (send(whole)) return true;
  if (errno != EMSGSIZE) return false;

  // Too large for the link: a fragment header in every piece, as the sending host must add.
  uint32_t id = 0;
  while (id == 0) (void)!getrandom(&id, sizeof id, 0);
  // The fixed header now names the fragment header, which names UDP in turn.
  ip.ip6_nxt = IPPROTO_FRAGMENT;
  for (size_t offset = 0; offset < l4.size(); offset += kFragmentPayload) {
    size_t n = std::min(kFragmentPayload, l4.size() - offset);
    ip6_frag frag{};
    frag.ip6f_nxt = IPPROTO_UDP;
    bool more = offset + n < l4.size();
    // The offset is in bytes, a multiple of 8, and so already sits in the top 13 bits with the
    // more-fragments flag in bit 0: 3008 bytes give offsets 0, 1232 and 2464.
    frag.ip6f_offlg = htons(static_cast<uint16_t>(offset | (more ? 1 : 0)));
    frag.ip6f_ident = id;
    ip.ip6_plen = htons(static_cast<uint16_t>(sizeof frag + n));
    std::vector<uint8_t> packet(sizeof ip + sizeof frag + n);
    memcpy(packet.data(), &ip, sizeof ip);
    memcpy(packet.data() + sizeof ip, &frag, sizeof frag);
    memcpy(packet.data() + sizeof ip + sizeof frag, l4.data() + offset, n);
    // A failure after earlier fragments were sent still returns false.
    if (!send(packet)) return false;
  }
  return true;
}

}  // namespace filterdriver::netfilter
