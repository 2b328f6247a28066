/*
 * Queries the kernel's socket-diagnostics netlink interface for inet sockets: an exact look-up of
 * one TCP or UDP socket by its two endpoints, a dump of every UDP socket's cookie in both
 * families, and the forced close of one TCP connection. Each request is built in a stack buffer
 * with a fresh sequence number and sent through Exchange. CollectCb turns the replies into
 * SocketId records of inode, uid and cookie. A mutex covers the sequence counter and each
 * exchange, so one socket serves callers on several threads.
 */
#include "filterdriver/netfilter/socket_diag.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace filterdriver::netfilter {
namespace {

// One bit per socket state, all set: sockets in any state match.
constexpr uint32_t kAllStates = 0xffffffff;

// Fills the id's port and address fields from a socket address.
void PutEndpoint(const sockaddr* sa, __be16* port, __be32* addr) {
  // Any family other than AF_INET is read as sockaddr_in6. The address field is four 32-bit words;
  // IPv4 fills only the first.
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    *port = in->sin_port;
    memcpy(addr, &in->sin_addr, 4);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    *port = in6->sin6_port;
    memcpy(addr, &in6->sin6_addr, 16);
  }
}

struct Collected {
  std::vector<SocketId> sockets;
  int error = 0;
};

int CollectCb(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<Collected*>(data);
  // Messages too short to hold an inet_diag_msg are skipped.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return MNL_CB_OK;
  auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  // The kernel splits the 64-bit cookie into two 32-bit words, low first; words 0x5 and 0x1 give
  // 0x100000005.
  const uint64_t cookie = msg->id.idiag_cookie[0] | uint64_t{msg->id.idiag_cookie[1]} << 32;
  out->sockets.push_back({msg->idiag_inode, msg->idiag_uid, cookie});
  return MNL_CB_OK;
}

}  // namespace

std::unique_ptr<SocketDiag> SocketDiag::Open() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
  if (nl == nullptr) return nullptr;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return nullptr;
  }
  std::unique_ptr<SocketDiag> diag(new SocketDiag(nl));
  // Kept so that replies can be checked against this socket's port.
  diag->port_id_ = mnl_socket_get_portid(nl);
  return diag;
}

SocketDiag::~SocketDiag() {
  mnl_socket_close(nl_);
}

namespace {

// Sends one request and collects the sockets of its answer; false on a netlink failure or an
// error answer (a socket not found comes back as ENOENT).
bool Exchange(mnl_socket* nl, uint32_t seq, uint32_t port_id, const char* request, Collected* out) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(request);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return false;
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n <= 0) return false;
    // mnl_cb_run checks each reply's sequence and port against this request, returns MNL_CB_STOP
    // on the dump's end or a zero-error acknowledgement, and returns a negative value on an error
    // message.
    int r = mnl_cb_run(buf, static_cast<size_t>(n), seq, port_id, CollectCb, out);
    if (r == MNL_CB_STOP) return true;
    if (r < 0) return false;
    // An exact look-up answers with one message and no end marker.
    if (!(nlh->nlmsg_flags & NLM_F_DUMP)) return true;
  }
}

}  // namespace

std::optional<SocketId> SocketDiag::Find(int protocol, const sockaddr* local,
                                         const sockaddr* remote) {
  alignas(nlmsghdr) char request[MNL_SOCKET_BUFFER_SIZE / 4];
  std::lock_guard lock(mutex_);
  nlmsghdr* nlh = mnl_nlmsg_put_header(request);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = ++seq_;
  auto* req =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = static_cast<uint8_t>(local->sa_family);
  req->sdiag_protocol = static_cast<uint8_t>(protocol);
  req->idiag_states = kAllStates;
  // TCP names the socket by its own side first; UDP looks up the way an arriving datagram
  // would, from the remote side to the local one.
  const sockaddr* src = protocol == IPPROTO_TCP ? local : remote;
  const sockaddr* dst = protocol == IPPROTO_TCP ? remote : local;
  PutEndpoint(src, &req->id.idiag_sport, req->id.idiag_src);
  PutEndpoint(dst, &req->id.idiag_dport, req->id.idiag_dst);
  // No cookie in either word: the kernel matches by addresses and ports alone.
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  Collected out;
  // Failure and not found both give nothing; an exact look-up yields at most one socket.
  if (!Exchange(nl_, seq_, port_id_, request, &out) || out.sockets.empty()) return std::nullopt;
  return out.sockets.front();
}

// Dumps IPv4, then IPv6, each with its own sequence number; a failure in either returns nothing
// rather than a partial set.
std::optional<std::unordered_set<uint64_t>> SocketDiag::UdpCookies() {
  std::unordered_set<uint64_t> cookies;
  std::lock_guard lock(mutex_);
  for (int family : {AF_INET, AF_INET6}) {
    alignas(nlmsghdr) char request[MNL_SOCKET_BUFFER_SIZE / 4];
    nlmsghdr* nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = ++seq_;
    auto* req =
        static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
    req->sdiag_family = static_cast<uint8_t>(family);
    req->sdiag_protocol = IPPROTO_UDP;
    req->idiag_states = kAllStates;
    Collected out;
    if (!Exchange(nl_, seq_, port_id_, request, &out)) return std::nullopt;
    for (const SocketId& s : out.sockets) cookies.insert(s.cookie);
  }
  return cookies;
}

// Names the connection with the local side as source. The acknowledgement is requested so that
// Exchange returns true only on a zero-error answer; a missing socket or a refusal comes back as
// an error message and gives false.
bool SocketDiag::DestroyTcp(const sockaddr* local, const sockaddr* remote) {
  alignas(nlmsghdr) char request[MNL_SOCKET_BUFFER_SIZE / 4];
  std::lock_guard lock(mutex_);
  nlmsghdr* nlh = mnl_nlmsg_put_header(request);
  nlh->nlmsg_type = SOCK_DESTROY;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = ++seq_;
  auto* req =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = static_cast<uint8_t>(local->sa_family);
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_states = kAllStates;
  PutEndpoint(local, &req->id.idiag_sport, req->id.idiag_src);
  PutEndpoint(remote, &req->id.idiag_dport, req->id.idiag_dst);
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  Collected out;
  return Exchange(nl_, seq_, port_id_, request, &out);
}

}  // namespace filterdriver::netfilter
