/*
 * Asks the kernel's connection tracking, over a netfilter netlink socket driven through libmnl,
 * for two things: the original tuple of a TCP connection found by its reply tuple, and the
 * deletion of every tracked connection a mark selects. PutRequest and PutTuple build the requests.
 * Attributes, ReadTuple and OnConnection sort the answer's attributes into tables indexed by type.
 * Exchange reads answers blocking until the acknowledgement; ReadAnswer reads one answer without
 * waiting. TrackedConnections keeps one socket and a rising sequence number across look-ups, while
 * ForgetTrackedConnections opens a socket for its one request and closes it when it returns.
 */
#include "platform/connection_tracking.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Lets unique_ptr close the socket on every return path, including a failed bind in OpenNetfilter.
struct SocketCloser {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

// Null when the socket cannot be opened or bound; MNL_SOCKET_AUTOPID lets the kernel choose the
// port id that answers are later checked against.
NetlinkSocket OpenNetfilter() {
  NetlinkSocket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (nl == nullptr || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return nullptr;
  return nl;
}

nlmsghdr* PutRequest(char* buf, uint16_t type, uint16_t flags, uint8_t family, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  // The subsystem goes in the high byte and the message in the low byte, so a ctnetlink GET is (1
  // << 8) | 1.
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = family;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  return nlh;
}

// A tuple from `source` to `destination`, both of one family, as a nested attribute.
void PutTuple(nlmsghdr* nlh, uint16_t type, const sockaddr* source, const sockaddr* destination) {
  // The caller must pass two ends of one family: the destination is read with the source's layout.
  // The protocol is always TCP.
  nlattr* tuple = mnl_attr_nest_start(nlh, type);
  nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
  uint16_t source_port, destination_port;
  if (source->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(source);
    auto* d = reinterpret_cast<const sockaddr_in*>(destination);
    mnl_attr_put(nlh, CTA_IP_V4_SRC, 4, &s->sin_addr);
    mnl_attr_put(nlh, CTA_IP_V4_DST, 4, &d->sin_addr);
    // Ports are copied in the network byte order they already have in the sockaddr, which is the
    // order the kernel reads.
    source_port = s->sin_port;
    destination_port = d->sin_port;
  } else {
    auto* s = reinterpret_cast<const sockaddr_in6*>(source);
    auto* d = reinterpret_cast<const sockaddr_in6*>(destination);
    mnl_attr_put(nlh, CTA_IP_V6_SRC, 16, &s->sin6_addr);
    mnl_attr_put(nlh, CTA_IP_V6_DST, 16, &d->sin6_addr);
    source_port = s->sin6_port;
    destination_port = d->sin6_port;
  }
  mnl_attr_nest_end(nlh, ip);
  nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(nlh, CTA_PROTO_NUM, IPPROTO_TCP);
  mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, source_port);
  mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, destination_port);
  mnl_attr_nest_end(nlh, proto);
  mnl_attr_nest_end(nlh, tuple);
}

// The attributes of one nest, by type; anything unknown or past `max` is passed over.
template <size_t N>
bool Attributes(const nlattr* nest, const nlattr* (&table)[N]) {
  // Cleared first, so an attribute the kernel left out reads as null.
  for (auto& slot : table) slot = nullptr;
  return mnl_attr_parse_nested(
             nest,
             [](const nlattr* attr, void* data) {
               auto* out = static_cast<const nlattr**>(data);
               const uint16_t type = mnl_attr_get_type(attr);
               // Types at or past N are dropped, which keeps the write inside the table.
               if (type < N) out[type] = attr;
               return MNL_CB_OK;
             },
             table) >= 0;
}

// Reads an original-direction tuple into the application's two ends.
bool ReadTuple(const nlattr* nest, ConnectionOrigin* origin) {
  const nlattr* tuple[CTA_TUPLE_MAX + 1];
  const nlattr* ip[CTA_IP_MAX + 1];
  const nlattr* proto[CTA_PROTO_MAX + 1];
  if (!Attributes(nest, tuple) || tuple[CTA_TUPLE_IP] == nullptr ||
      tuple[CTA_TUPLE_PROTO] == nullptr || !Attributes(tuple[CTA_TUPLE_IP], ip) ||
      !Attributes(tuple[CTA_TUPLE_PROTO], proto) || proto[CTA_PROTO_SRC_PORT] == nullptr ||
      proto[CTA_PROTO_DST_PORT] == nullptr) {
    return false;
  }
  // Kept in network byte order and stored into sin_port unchanged.
  const uint16_t local_port = mnl_attr_get_u16(proto[CTA_PROTO_SRC_PORT]);
  const uint16_t remote_port = mnl_attr_get_u16(proto[CTA_PROTO_DST_PORT]);
  *origin = {};
  // Either both IPv4 addresses or both IPv6 addresses must be present; a tuple with neither full
  // pair fails.
  if (ip[CTA_IP_V4_SRC] != nullptr && ip[CTA_IP_V4_DST] != nullptr) {
    auto* local = reinterpret_cast<sockaddr_in*>(&origin->local);
    auto* remote = reinterpret_cast<sockaddr_in*>(&origin->remote);
    local->sin_family = remote->sin_family = AF_INET;
    memcpy(&local->sin_addr, mnl_attr_get_payload(ip[CTA_IP_V4_SRC]), 4);
    memcpy(&remote->sin_addr, mnl_attr_get_payload(ip[CTA_IP_V4_DST]), 4);
    local->sin_port = local_port;
    remote->sin_port = remote_port;
    return true;
  }
  if (ip[CTA_IP_V6_SRC] != nullptr && ip[CTA_IP_V6_DST] != nullptr) {
    auto* local = reinterpret_cast<sockaddr_in6*>(&origin->local);
    auto* remote = reinterpret_cast<sockaddr_in6*>(&origin->remote);
    local->sin6_family = remote->sin6_family = AF_INET6;
    memcpy(&local->sin6_addr, mnl_attr_get_payload(ip[CTA_IP_V6_SRC]), 16);
    memcpy(&remote->sin6_addr, mnl_attr_get_payload(ip[CTA_IP_V6_DST]), 16);
    local->sin6_port = local_port;
    remote->sin6_port = remote_port;
    return true;
  }
  return false;
}

struct Lookup {
  bool found = false;
  ConnectionOrigin origin{};
};

int OnConnection(const nlmsghdr* nlh, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  // Starts zeroed, so a missing original tuple leaves found false.
  const nlattr* top[CTA_MAX + 1] = {};
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* table) {
        const uint16_t type = mnl_attr_get_type(attr);
        if (type <= CTA_MAX) static_cast<const nlattr**>(table)[type] = attr;
        return MNL_CB_OK;
      },
      top);
  // Only the original direction is read; it holds the ends the application itself used.
  if (top[CTA_TUPLE_ORIG] != nullptr) {
    lookup->found = ReadTuple(top[CTA_TUPLE_ORIG], &lookup->origin);
  }
  return MNL_CB_OK;
}

// Sends one request and reads its answers until the kernel's acknowledgement or error.
int Exchange(mnl_socket* nl, nlmsghdr* nlh, mnl_cb_t on_message, void* data) {
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return -errno;
  const uint32_t port_id = mnl_socket_get_portid(nl);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n < 0) return -errno;
    const int r =
        mnl_cb_run(buf, static_cast<size_t>(n), nlh->nlmsg_seq, port_id, on_message, data);
    // mnl_cb_run returns an error, with errno taken from the kernel's error message, when the
    // kernel refuses the request; an acknowledgement makes it return MNL_CB_STOP.
    if (r < 0) return -errno;
    if (r == MNL_CB_STOP) return 0;
  }
}

// Reads the answer to the request numbered `seq` without waiting: the kernel answers a look-up
// before the request's send returns. Answers to earlier requests that went unread are passed over.
int ReadAnswer(mnl_socket* nl, uint32_t seq, mnl_cb_t on_message, void* data) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  const uint32_t port_id = mnl_socket_get_portid(nl);
  for (;;) {
    // With MSG_DONTWAIT, an answer that is not there yet ends the read with EAGAIN instead of
    // blocking.
    const ssize_t n = recv(mnl_socket_get_fd(nl), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return -errno;
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf);
    // Answers numbered for an earlier request that were left unread are skipped, so they cannot
    // fill this look-up.
    if (!mnl_nlmsg_ok(nlh, static_cast<int>(n)) || nlh->nlmsg_seq != seq) continue;
    return mnl_cb_run(buf, static_cast<size_t>(n), seq, port_id, on_message, data) < 0 ? -errno : 0;
  }
}

}  // namespace

std::unique_ptr<TrackedConnections> TrackedConnections::Open() {
  NetlinkSocket nl = OpenNetfilter();
  if (nl == nullptr) return nullptr;
  // Ownership passes to the object; its destructor closes the socket.
  return std::unique_ptr<TrackedConnections>(new TrackedConnections(nl.release()));
}

TrackedConnections::~TrackedConnections() {
  mnl_socket_close(socket_);
}

std::optional<ConnectionOrigin> TrackedConnections::OriginOfAccepted(const sockaddr* listener,
                                                                     const sockaddr* peer) {
  // Both ends must share a family because PutTuple reads them with one layout; anything other than
  // IPv4 or IPv6 is refused.
  if (listener->sa_family != peer->sa_family ||
      (listener->sa_family != AF_INET && listener->sa_family != AF_INET6)) {
    return std::nullopt;
  }
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // Without an acknowledgement the answer is one message: the connection, or the error.
  nlmsghdr* nlh =
      PutRequest(buf, IPCTNL_MSG_CT_GET, 0, static_cast<uint8_t>(listener->sa_family), ++sequence_);
  // The listener answers the peer: the tracked connection's reply direction.
  PutTuple(nlh, CTA_TUPLE_REPLY, listener, peer);
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return std::nullopt;
  Lookup lookup;
  // A kernel error, no answer yet, or an answer without a readable original tuple all give
  // nothing.
  if (ReadAnswer(socket_, nlh->nlmsg_seq, OnConnection, &lookup) != 0 || !lookup.found) {
    return std::nullopt;
  }
  return lookup.origin;
}

int ForgetTrackedConnections(uint32_t mark, uint32_t mask) {
  NetlinkSocket nl = OpenNetfilter();
  if (nl == nullptr) return -errno;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // Without a tuple the kernel deletes every connection the mark selects, of every family.
  nlmsghdr* nlh = PutRequest(buf, IPCTNL_MSG_CT_DELETE, NLM_F_ACK, AF_UNSPEC,
                             static_cast<uint32_t>(time(nullptr)));
  // Mark and mask are put in network byte order, as the kernel reads these attributes.
  mnl_attr_put_u32(nlh, CTA_MARK, htonl(mark));
  mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
  // With no callback, Exchange only waits for the acknowledgement or the error.
  const int r = Exchange(nl.get(), nlh, nullptr, nullptr);
  // Nothing to forget is no failure.
  return r == -ENOENT ? 0 : r;
}

}  // namespace platform
