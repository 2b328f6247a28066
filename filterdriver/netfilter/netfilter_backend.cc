#include "filterdriver/netfilter/netfilter_backend.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filterdriver/netfilter/log.h"
#include "filterdriver/netfilter/marks.h"
#include "platform/connection_tracking.h"

namespace filterdriver::netfilter {
namespace {

constexpr auto kSweepPeriod = std::chrono::milliseconds(200);
// How long the queue thread leaves the queue to a reader that went, for it to come back.
constexpr auto kHandOver = std::chrono::milliseconds(20);
// Batches of packets the queue thread takes at a time.
// Processes whose image path is kept, at most.
constexpr size_t kMaxImages = 4096;
constexpr size_t kServeBatches = 16;

// The user asks for lockdown with ZUDERE_LOCKDOWN=1 in the environment.
bool LockdownAsked() {
  const char* value = getenv("ZUDERE_LOCKDOWN");
  return value != nullptr && strcmp(value, "1") == 0;
}

const sockaddr* Sa(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

}  // namespace

NetfilterBackend::NetfilterBackend(uint16_t queue_number) : queue_number_(queue_number) {}

NetfilterBackend::~NetfilterBackend() {
  Stop();
}

bool NetfilterBackend::Start(BackendEvents* events, uint32_t opener_process_id) {
  std::lock_guard control(control_);
  std::unique_lock lock(lifetime_);
  if (queue_ != nullptr) return false;
  std::string refusal = InterceptionRefusal();
  if (!refusal.empty()) {
    LogError(refusal);
    return false;
  }
  std::string error;
  namespace_ = std::make_unique<NetworkNamespace>();
  diag_ = SocketDiag::Open();
  sweep_diag_ = SocketDiag::Open();
  injector_ = Injector::Open(&error);
  if (namespace_->fd() < 0 || diag_ == nullptr || sweep_diag_ == nullptr) {
    error = std::string("netlink or namespace: ") + strerror(errno);
  }
  // The device leaves the opener's own traffic unpresented: the kernel lets it pass unqueued where
  // it can mark the opener's sockets, and the device passes what still comes. Where the kernel
  // records, it also picks the flows that are queued.
  if (error.empty()) finder_.Start(*namespace_, opener_process_id);
  if (error.empty()) queue_ = Queue::Open(queue_number_, &error);
  const bool lockdown = LockdownAsked();
  if (queue_ != nullptr) {
    SocketOwners* kernel = finder_.kernel();
    ruleset_ = std::make_unique<Ruleset>(*namespace_, queue_number_, lockdown,
                                         kernel != nullptr ? kernel->ClassifierFd() : -1);
    if (!ruleset_->Install(&error)) queue_.reset();
  }
  if (queue_ == nullptr) {
    LogError("cannot start: " + error);
    finder_.Stop();
    ruleset_.reset();
    injector_.reset();
    sweep_diag_.reset();
    diag_.reset();
    namespace_.reset();
    return false;
  }
  // Connections that a run before this one decided would keep its decisions and its NAT to a
  // listener that is gone. Nothing is answered yet, so only theirs are forgotten.
  ForgetDecisions();
  if (lockdown) {
    LogNote("lockdown: while no program answers, new traffic is dropped");
  }
  events_ = events;
  sweep_stop_ = false;
  {
    std::lock_guard serving(serving_);
    serving_enabled_ = true;
  }
  queue_thread_ = std::thread([this] { RunQueueThread(); });
  sweep_thread_ = std::thread([this] { Sweep(); });
  return true;
}

void NetfilterBackend::Stop() {
  std::lock_guard control(control_);
  if (!queue_thread_.joinable()) return;
  // The threads are joined without the lifetime lock: their calls into the device may come
  // back here (CompleteConnect), which takes it shared. A reader that serves finishes first.
  {
    std::lock_guard serving(serving_);
    serving_enabled_ = false;
  }
  queue_->Stop();
  queue_thread_.join();
  {
    std::lock_guard sweep(sweep_mutex_);
    sweep_stop_ = true;
  }
  sweep_wake_.notify_all();
  sweep_thread_.join();

  std::unique_lock lock(lifetime_);
  Release(connections_.Clear(), kDecisionPass);
  ruleset_->Remove();
  ForgetDecisions();
  // Packets queued after the thread left would be dropped when the queue closes.
  queue_->RunPending([this](const Queue::Message& m) { queue_->Accept(m.packet_id, kNoDecision); });
  udp_.Clear();
  finder_.Stop();
  queue_.reset();
  ruleset_.reset();
  injector_.reset();
  sweep_diag_.reset();
  diag_.reset();
  namespace_.reset();
}

void NetfilterBackend::RunQueueThread() {
  pollfd fds[2] = {{queue_->fd(), POLLIN, 0}, {queue_->stop_fd(), POLLIN, 0}};
  for (;;) {
    const bool serve = ReaderGone();
    fds[0].events = serve ? POLLIN : 0;
    const int polled = poll(fds, 2, static_cast<int>(kHandOver.count()));
    if (polled < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (serve && polled > 0 && fds[0].revents != 0) ServeUpTo(kServeBatches);
  }
}

// No reader waits, and none did lately: one between two reads is not raced for the queue.
bool NetfilterBackend::ReaderGone() const {
  if (reader_waiting_.load(std::memory_order_relaxed)) return false;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  return now - reader_left_.load(std::memory_order_relaxed) >=
         std::chrono::nanoseconds(kHandOver).count();
}

int NetfilterBackend::ServedDescriptor() {
  std::shared_lock lock(lifetime_);
  return queue_ != nullptr ? queue_->fd() : -1;
}

void NetfilterBackend::Serve() {
  ServeUpTo(1);
}

// A reader takes one batch at a time: it is the one its read waits for, most likely, and a look
// for more would cost a system call that finds nothing; what else waits makes its wait end again.
void NetfilterBackend::ServeUpTo(size_t batches) {
  std::lock_guard serving(serving_);
  if (!serving_enabled_) return;
  queue_->Receive([this](const Queue::Message& m) { OnPacket(m); }, batches);
}

void NetfilterBackend::SetReaderWaiting(bool waiting) {
  if (!waiting) {
    reader_left_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  }
  reader_waiting_.store(waiting, std::memory_order_relaxed);
}

void NetfilterBackend::ForgetDecisions() {
  NetworkNamespace::Enter enter(*namespace_);
  if (int r = platform::ForgetTrackedConnections(kTrackedMark, kTrackedMark); r != 0) {
    NETFILTER_WARN(std::string("decided connections could not be forgotten: ") + strerror(-r));
  }
}

void NetfilterBackend::OnPacket(const Queue::Message& message) {
  std::optional<Packet> packet = ParsePacket(message.data, message.len);
  if (!packet) {
    queue_->Accept(message.packet_id, kNoDecision);
    return;
  }
  if (packet->protocol == IPPROTO_TCP) {
    OnSyn(message.packet_id, *packet);
  } else {
    OnDatagram(message.packet_id, *packet);
  }
}

void NetfilterBackend::OnSyn(uint32_t packet_id, const Packet& syn) {
  uint32_t decision = 0;
  switch (connections_.Retransmitted(syn, packet_id, &decision)) {
    case TcpConnections::Seen::kHeld:
      return;
    case TcpConnections::Seen::kDecided:
      queue_->Accept(packet_id, decision);
      return;
    case TcpConnections::Seen::kNew:
      break;
  }
  if (connections_.Full()) {
    NETFILTER_WARN("too many connections wait for an answer; a new one passes unseen");
    queue_->Accept(packet_id, kDecisionPass);
    return;
  }
  // The device matches its rules and leaves out the opener's own connections.
  const uint64_t id =
      events_->OnTcpConnectRequest(Flow{Owner(syn, KernelFlow(syn)), syn.source, syn.destination});
  if (id == 0) {
    queue_->Accept(packet_id, kDecisionPass);
    return;
  }
  if (std::optional<TcpConnections::Answer> early = connections_.File(id, syn, packet_id)) {
    CompleteConnect(id, early->refuse, early->refuse ? nullptr : Sa(early->remote), early->keep);
  }
}

void NetfilterBackend::OnDatagram(uint32_t packet_id, const Packet& datagram) {
  std::optional<SocketOwners::Flow> flow = KernelFlow(datagram);
  std::optional<SocketId> socket;
  if (!flow) {
    socket = diag_->Find(IPPROTO_UDP, Sa(datagram.source), Sa(datagram.destination));
    if (!socket) {
      // The socket closed before its datagram was read: nobody waits for an answer.
      NETFILTER_WARN("a datagram whose socket is gone was dropped");
      queue_->Drop(packet_id);
      return;
    }
  }
  const uint64_t cookie = flow ? flow->cookie : socket->cookie;
  std::optional<uint64_t> id = udp_.Find(cookie, datagram.source);
  if (!id) {
    if (udp_.Full()) {
      // Passing it could let past the system what it would tunnel or block.
      NETFILTER_WARN("too many UDP sockets are known; a datagram of a new one was dropped");
      queue_->Drop(packet_id);
      return;
    }
    uint32_t process = 0;
    if (flow && flow->process != 0) {
      NoteExecutable(flow->process, flow->executable);
      process = flow->process;
    } else {
      if (!socket) socket = diag_->Find(IPPROTO_UDP, Sa(datagram.source), Sa(datagram.destination));
      if (socket) process = finder_.Find(*socket).process_id;
    }
    const uint64_t new_id = events_->OnUdpSocket(process, datagram.source);
    if (new_id == 0) {  // no session: nothing is filtered
      queue_->Accept(packet_id, kNoDecision);
      return;
    }
    udp_.Add(cookie, new_id, datagram.source);
    id = new_id;
  }
  // Taken: the device sends it on by injection, or not at all.
  if (events_->OnUdpDatagram(*id, true, Sa(datagram.destination), datagram.payload,
                             datagram.payload_len)) {
    queue_->Drop(packet_id);
  } else {
    queue_->Accept(packet_id, kNoDecision);
  }
}

std::optional<SocketOwners::Flow> NetfilterBackend::KernelFlow(const Packet& packet) const {
  const SocketOwners* kernel = finder_.kernel();
  if (kernel == nullptr) return std::nullopt;
  return kernel->FindFlow(packet.protocol, Sa(packet.source), Sa(packet.destination));
}

uint32_t NetfilterBackend::Owner(const Packet& packet,
                                 const std::optional<SocketOwners::Flow>& flow) {
  if (flow && flow->process != 0) {
    NoteExecutable(flow->process, flow->executable);
    return flow->process;
  }
  std::optional<SocketId> socket =
      diag_->Find(packet.protocol, Sa(packet.source), Sa(packet.destination));
  if (!socket) return 0;
  return finder_.Find(*socket).process_id;
}

void NetfilterBackend::NoteExecutable(uint32_t process, uint64_t executable) {
  std::lock_guard lock(images_mutex_);
  if (executables_.size() >= kMaxImages) executables_.clear();
  executables_[process] = executable;
}

void NetfilterBackend::Sweep() {
  std::unique_lock lock(sweep_mutex_);
  while (!sweep_wake_.wait_for(lock, kSweepPeriod, [this] { return sweep_stop_; })) {
    if (udp_.Empty()) continue;
    const uint64_t listed = udp_.Added();
    std::optional<std::unordered_set<uint64_t>> alive = sweep_diag_->UdpCookies();
    if (!alive) continue;
    for (uint64_t id : udp_.RemoveClosed(*alive, listed)) events_->OnUdpClosed(id);
  }
}

void NetfilterBackend::Release(const std::vector<uint32_t>& held, uint32_t decision) {
  for (uint32_t packet_id : held) queue_->Accept(packet_id, decision);
}

void NetfilterBackend::CompleteConnect(uint64_t id, bool refuse, const sockaddr* remote,
                                       bool keep) {
  std::shared_lock lock(lifetime_);
  if (queue_ == nullptr) return;
  std::optional<sockaddr_storage> original = connections_.PendingRemote(id);
  if (!original) {
    TcpConnections::Answer answer{refuse, {}, keep};
    if (remote != nullptr) {
      memcpy(&answer.remote, remote,
             remote->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    if (connections_.KeepEarly(id, answer)) return;
    original = connections_.PendingRemote(id);
    if (!original) return;  // answered before
  }
  uint32_t decision = kDecisionRefuse;
  if (!refuse) {
    if (remote == nullptr || SameEndpoint(remote, Sa(*original))) {
      decision = kDecisionPass;
    } else if (remote->sa_family == original->ss_family) {
      decision = ruleset_->RedirectDecision(remote);
    } else {
      decision = 0;
    }
    // A connection that cannot be re-aimed must not reach its destination outside the tunnel.
    if (decision == 0) {
      NETFILTER_WARN("a connection could not be re-aimed and was refused");
      decision = kDecisionRefuse;
    }
  }
  Release(connections_.Decide(id, decision), decision);
  if (keep && !refuse) {
    // Its data stays in the kernel. For the device the kept connection ends here, so that it
    // does not wait for data that never comes.
    NETFILTER_WARN(
        "a connection kept for its data goes ahead unkept: this backend cannot carry data");
    events_->OnTcpClosed(id);
  }
}

void NetfilterBackend::CloseTcp(uint64_t id) {
  std::shared_lock lock(lifetime_);
  if (queue_ == nullptr) return;
  auto endpoints = connections_.Endpoints(id);
  if (!endpoints) return;
  std::vector<uint32_t> held = connections_.Decide(id, kDecisionRefuse);
  if (!held.empty()) {
    Release(held, kDecisionRefuse);
  } else if (!diag_->DestroyTcp(Sa(endpoints->first), Sa(endpoints->second))) {
    NETFILTER_WARN("the kernel could not close a connection");
  }
  connections_.Forget(id);
}

bool NetfilterBackend::InjectTcp(uint64_t /*id*/, bool /*outgoing*/, const uint8_t* /*data*/,
                                 size_t /*len*/) {
  return false;  // no connection is kept (see CompleteConnect)
}

void NetfilterBackend::PauseTcp(uint64_t /*id*/, bool /*paused*/) {}

bool NetfilterBackend::InjectUdpSend(uint64_t id, const sockaddr* remote, const uint8_t* data,
                                     size_t len) {
  std::shared_lock lock(lifetime_);
  if (queue_ == nullptr || remote == nullptr) return false;
  std::optional<sockaddr_storage> local = udp_.Local(id);
  if (!local) return false;
  return injector_->Send(Sa(*local), remote, data, len);
}

bool NetfilterBackend::InjectUdpReceive(uint64_t id, const sockaddr* remote, const uint8_t* data,
                                        size_t len) {
  std::shared_lock lock(lifetime_);
  if (queue_ == nullptr || remote == nullptr) return false;
  std::optional<sockaddr_storage> local = udp_.Local(id);
  if (!local) return false;
  // Built whole, as `remote` would have sent it: the loopback hands it to the socket.
  return injector_->Send(remote, Sa(*local), data, len);
}

void NetfilterBackend::Select(const Selection& selection, const Selection::Update& update) {
  std::shared_lock lock(lifetime_);
  if (queue_ == nullptr || !ruleset_->classifying()) return;
  finder_.kernel()->selection().Write(selection, update);
}

// The executable a process last used a socket with, as the kernel recorded it, stands for the
// path read before while it is the same: the process has not run another program since.
std::optional<std::string> NetfilterBackend::ImagePath(uint32_t process_id) {
  uint64_t executable = 0;
  {
    std::lock_guard lock(images_mutex_);
    if (auto noted = executables_.find(process_id); noted != executables_.end()) {
      executable = noted->second;
    }
    auto known = images_.find(process_id);
    if (executable != 0 && known != images_.end() && known->second.executable == executable) {
      return known->second.path;
    }
  }
  std::optional<std::string> image = ReadImagePath(process_id);
  if (image && executable != 0) {
    std::lock_guard lock(images_mutex_);
    if (images_.size() >= kMaxImages) images_.clear();
    images_[process_id] = {executable, *image};
  }
  return image;
}

std::optional<std::string> NetfilterBackend::ReadImagePath(uint32_t process_id) {
  std::string link = "/proc/" + std::to_string(process_id) + "/exe";
  char path[4096];
  ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return std::nullopt;
  std::string image(path, static_cast<size_t>(n));
  // A program replaced on disk while running still names its old file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (image.size() > kDeleted.size() && image.ends_with(kDeleted)) {
    image.resize(image.size() - kDeleted.size());
  }
  return image;
}

}  // namespace filterdriver::netfilter
