/*
 * Opens a netfilter netlink socket, binds it to one queue number with whole-packet copies, and
 * turns each queued-packet message into a Queue::Message for a caller's handler. Open does the
 * socket setup and Configure's three config messages before any Queue exists. Run, RunPending and
 * Receive then share one receive-and-parse path through PacketCb; they differ only in whether they
 * block in poll, drain until empty, or stop after a count. Verdicts go out on the same socket
 * under send_mutex_, so other threads can answer while one thread receives. Stop writes to the
 * eventfd that Run polls beside the socket.
 */
#include "filterdriver/netfilter/queue.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <libnetfilter_queue/libnetfilter_queue.h>

namespace filterdriver::netfilter {
namespace {

// Packets wait here for the system's answer; beyond this the kernel drops new ones.
constexpr uint32_t kMaxQueued = 8192;
// 8 << 20 is 8 MiB, set with SO_RCVBUFFORCE so it may go past the system's usual cap; a burst of
// queued packets then waits in the socket instead of overflowing it.
constexpr int kReceiveBuffer = 8 << 20;

// Sends three config messages in order, reusing `buf` each time: the bind, then copy mode and
// queue length, then the copy mode again with an acknowledgement requested. Only replies are read
// after the last; mnl_cb_run gives MNL_CB_STOP on a zero-error acknowledgement and a negative
// value on an error message.
bool Configure(mnl_socket* nl, uint16_t number, std::string* error) {
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, number);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    *error = std::string("binding the queue: ") + strerror(errno);
    return false;
  }
  nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, number);
  // Asks for up to 65535 bytes of each packet, the most a 16-bit IP length can describe.
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
  nfq_nlmsg_cfg_put_qmaxlen(nlh, kMaxQueued);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    *error = std::string("configuring the queue: ") + strerror(errno);
    return false;
  }
  // The kernel answers a refused bind (another program holds the queue) with an error message.
  nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, number);
  // The kernel also answers a failed earlier message with an error message, so the loop below ends
  // on the first error from any of the three, or on this acknowledgement.
  nlh->nlmsg_flags |= NLM_F_ACK;
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return false;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n < 0) {
      *error = std::string("binding the queue: ") + strerror(errno);
      return false;
    }
    int r = mnl_cb_run(buf, static_cast<size_t>(n), 0, mnl_socket_get_portid(nl), nullptr, nullptr);
    if (r == MNL_CB_STOP) return true;
    if (r < 0) {
      *error = std::string("binding the queue: ") + strerror(errno);
      return false;
    }
  }
}

// Carries the handler through libmnl's void* callback argument.
struct Dispatch {
  const Queue::Handler* handler;
};

// Skips, with MNL_CB_OK, a message that fails to parse or lacks the packet header or payload, so
// the rest of the datagram still runs. The id arrives in network order; the data pointer points
// into the caller's receive buffer.
int PacketCb(const nlmsghdr* nlh, void* data) {
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0) return MNL_CB_OK;
  if (attr[NFQA_PACKET_HDR] == nullptr || attr[NFQA_PAYLOAD] == nullptr) return MNL_CB_OK;
  auto* hdr = static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  Queue::Message message{ntohl(hdr->packet_id),
                         static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                         mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])};
  (*static_cast<Dispatch*>(data)->handler)(message);
  return MNL_CB_OK;
}

}  // namespace

std::unique_ptr<Queue> Queue::Open(uint16_t number, std::string* error) {
  // SOCK_CLOEXEC keeps the netlink socket out of programs this process starts.
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (nl == nullptr) {
    *error = std::string("opening netlink: ") + strerror(errno);
    return nullptr;
  }
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    *error = std::string("binding netlink: ") + strerror(errno);
    mnl_socket_close(nl);
    return nullptr;
  }
  // A burst must not fail the socket: lost packets are the kernel's to drop, not our error.
  int on = 1;
  setsockopt(mnl_socket_get_fd(nl), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
             sizeof kReceiveBuffer);
  if (!Configure(nl, number, error)) {
    mnl_socket_close(nl);
    return nullptr;
  }
  // Starts at 0 and does not block; Stop's write makes it readable for Run's poll.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    *error = std::string("eventfd: ") + strerror(errno);
    mnl_socket_close(nl);
    return nullptr;
  }
  // The constructor is private, so the Queue is built with new here.
  return std::unique_ptr<Queue>(new Queue(nl, number, wake));
}

Queue::Queue(mnl_socket* nl, uint16_t number, int wake)
    : nl_(nl), number_(number), wake_(wake), port_id_(mnl_socket_get_portid(nl)) {}

Queue::~Queue() {
  mnl_socket_close(nl_);
  close(wake_);
}

void Queue::Run(const Handler& handler) {
  // Room for one full 65535-byte packet copy plus half of libmnl's buffer size for the netlink
  // headers and attributes around it.
  std::vector<char> buf(0xffff + MNL_SOCKET_BUFFER_SIZE / 2);
  Dispatch dispatch{&handler};
  pollfd fds[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop wins over waiting packets, which stay for RunPending. Nothing here reads the eventfd
    // back, so it stays readable.
    if (fds[1].revents != 0) return;
    // MSG_DONTWAIT keeps a readiness lost between poll and recv from blocking; EAGAIN then just
    // loops, and ENOBUFS from an overflow is treated as passing.
    ssize_t n = recv(fds[0].fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return;
    }
    (void)mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, port_id_, PacketCb, &dispatch);
  }
}

// Reads until recv reports nothing left or fails; only EINTR retries.
void Queue::RunPending(const Handler& handler) {
  std::vector<char> buf(0xffff + MNL_SOCKET_BUFFER_SIZE / 2);
  Dispatch dispatch{&handler};
  for (;;) {
    ssize_t n = recv(mnl_socket_get_fd(nl_), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    (void)mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, port_id_, PacketCb, &dispatch);
  }
}

// Counts datagrams, not packets. With `most` at 0 nothing is read. thread_local gives each calling
// thread one buffer, allocated on its first call.
size_t Queue::Receive(const Handler& handler, size_t most) {
  thread_local std::vector<char> buf(0xffff + MNL_SOCKET_BUFFER_SIZE / 2);
  Dispatch dispatch{&handler};
  size_t received = 0;
  while (received < most) {
    ssize_t n = recv(mnl_socket_get_fd(nl_), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    if (n <= 0) break;
    ++received;
    (void)mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, port_id_, PacketCb, &dispatch);
  }
  return received;
}

int Queue::fd() const {
  return mnl_socket_get_fd(nl_);
}

// Adds 1 to the eventfd's counter; callable from any thread.
void Queue::Stop() {
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void Queue::Verdict(uint32_t packet_id, bool accept, uint32_t mark) {
  // A verdict message is small, so an eighth of libmnl's buffer size holds it.
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE / 8];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, number_);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(packet_id), accept ? NF_ACCEPT : NF_DROP);
  // Only an accepted packet takes a new mark.
  if (accept) nfq_nlmsg_verdict_put_mark(nlh, mark);
  // The message is built outside the lock in a per-call buffer; only the send is serialized, so
  // concurrent verdicts do not interleave on the socket.
  std::lock_guard lock(send_mutex_);
  (void)mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
}

}  // namespace filterdriver::netfilter
