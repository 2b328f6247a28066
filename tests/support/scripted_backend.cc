#include "tests/support/scripted_backend.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace filterdriver {

namespace {

// How long an application's connect waits for the system's answer, and the limit on its
// socket's sends and receives: a fault fails a test instead of hanging it.
constexpr auto kAnswerLimit = std::chrono::seconds(30);
constexpr int kSocketLimitSeconds = 30;
// Datagrams waiting for an application that does not read; more are dropped, as a full socket
// buffer would.
constexpr size_t kMaxInbox = 1024;
// Datagrams read from one socket per wake-up, so one busy socket cannot starve the others.
constexpr int kReadsPerWake = 64;
constexpr size_t kMaxDatagram = 65536;
// Injected bytes of a kept connection waiting for its socket; beyond this an injection is
// refused until half of it has been written.
constexpr size_t kMaxInjected = 1 << 20;

socklen_t SizeOf(const sockaddr* addr) {
  return addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

sockaddr_storage Wildcard(int family) {
  sockaddr_storage addr{};
  addr.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr = in6addr_any;
  return addr;
}

void SetPort(sockaddr_storage* addr, uint16_t port_network_order) {
  if (addr->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = port_network_order;
  } else {
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = port_network_order;
  }
}

uint16_t PortOf(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                    : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port;
}

// The address the system would send from towards `remote`, as a real driver reports it; the
// wildcard when there is no route.
sockaddr_storage SourceTowards(const sockaddr* remote) {
  sockaddr_storage source = Wildcard(remote->sa_family);
  const int probe = socket(remote->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return source;
  socklen_t size = sizeof(source);
  sockaddr_storage found{};
  if (connect(probe, remote, SizeOf(remote)) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&found), &size) == 0) {
    source = found;
  }
  close(probe);
  return source;
}

// A socket of `type` bound to the wildcard address and a free port; -1 on failure.
int BoundSocket(int family, int type, sockaddr_storage* bound) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  sockaddr_storage any = Wildcard(family);
  socklen_t size = sizeof(*bound);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), SizeOf(reinterpret_cast<sockaddr*>(&any))) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &size) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void SetLimits(int fd) {
  const timeval limit{kSocketLimitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

}  // namespace

struct ScriptedSocket {
  ScriptedSocket(int socket_fd, uint32_t pid, const sockaddr_storage& bound)
      : fd(socket_fd), process_id(pid), local(bound) {}
  ~ScriptedSocket() { close(fd); }

  const int fd;
  const uint32_t process_id;
  const sockaddr_storage local;
  // Guarded by the core's mutex.
  uint64_t id = 0;  // the driver's id in run `run`
  uint64_t run = 0;
  bool closed = false;
  std::deque<ScriptedDatagram> inbox;
};

// A connection that the system keeps: the application holds one end of a socket pair, the
// backend the other end and the real connection, and every byte between them passes through
// the system.
struct ScriptedTcp {
  // One direction: read from one socket, presented, injected back and written to the other.
  struct Direction {
    bool read_ended = false;   // its end was presented
    std::string pending;       // injected, not yet written
    bool end_pending = false;  // an injected end waits behind `pending`
    bool ended = false;        // the end was passed on
    bool refused = false;      // an injection was refused for want of room
  };

  ScriptedTcp(uint64_t connection_id, int application_side, int connection)
      : id(connection_id), app_side(application_side), real(connection) {}
  ~ScriptedTcp() {
    close(app_side);
    close(real);
  }

  const uint64_t id;
  const int app_side;  // the backend's end of the application's socket pair
  const int real;      // connected to the remote end
  // Guarded by the core's mutex.
  bool paused = false;
  bool closed = false;
  Direction up;    // application -> remote
  Direction down;  // remote -> application
};

struct ScriptedCore {
  struct Answer {
    bool done = false;
    bool refuse = false;
    bool keep = false;
    bool unchanged = false;  // the driver stopped before answering
    sockaddr_storage remote{};
  };

  ScriptedCore();
  ~ScriptedCore();

  // With mutex held: the socket's id for this run of the driver, 0 when there is none.
  uint64_t SocketIdLocked(const std::shared_ptr<ScriptedSocket>& socket);
  // Kept connections, with mutex held.
  void ReadLocked(ScriptedTcp& connection, bool outgoing, uint8_t* buffer, size_t size);
  void WriteLocked(ScriptedTcp& connection, bool outgoing);
  // Ends the kept connection `id`; a caller that touches it afterwards holds a reference.
  void EndLocked(uint64_t id, bool report);
  void ServeConnections(const std::vector<pollfd>& fds, size_t first,
                        const std::vector<std::shared_ptr<ScriptedTcp>>& connections,
                        std::vector<uint8_t>& buffer);
  bool PushInboxLocked(ScriptedSocket& socket, const sockaddr* from, const uint8_t* data,
                       size_t len);
  void Deliver(const std::shared_ptr<ScriptedSocket>& socket, const sockaddr* from,
               const uint8_t* data, size_t len);
  void ReceiveLoop();
  void Wake();

  std::mutex mutex;
  std::condition_variable changed;         // answers and arriving datagrams
  BackendEvents* events = nullptr;         // guarded by mutex; null when stopped
  const void* owner = nullptr;             // the backend that started; guarded by mutex
  uint64_t run = 1;                        // guarded by mutex
  std::map<uint32_t, std::string> images;  // guarded by mutex
  std::map<uint64_t, Answer*> waiting;     // connects waiting; guarded by mutex
  std::set<uint64_t> keeping;  // answered with `keep`, still connecting; guarded by mutex
  std::map<uint64_t, std::shared_ptr<ScriptedTcp>> connections;  // kept; guarded by mutex
  std::map<uint64_t, std::shared_ptr<ScriptedSocket>> by_id;     // this run; guarded by mutex
  std::vector<std::shared_ptr<ScriptedSocket>> sockets;          // open; guarded by mutex

  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread receiver;
};

namespace {

class ScriptedBackend final : public Backend {
 public:
  explicit ScriptedBackend(std::shared_ptr<ScriptedCore> core) : core_(std::move(core)) {}
  ~ScriptedBackend() override { Stop(); }

  bool Start(BackendEvents* events, uint32_t /*opener_process_id*/) override {
    std::lock_guard lock(core_->mutex);
    if (core_->events) return false;  // another driver plays these applications
    core_->events = events;
    core_->owner = this;
    ++core_->run;
    return true;
  }

  void Stop() override {
    std::lock_guard lock(core_->mutex);
    if (core_->owner != this) return;
    core_->events = nullptr;
    core_->owner = nullptr;
    ++core_->run;
    core_->by_id.clear();
    for (auto& [id, answer] : core_->waiting) {
      answer->done = true;
      answer->unchanged = true;
    }
    core_->waiting.clear();
    // A kept connection cannot go on without the system that carried its bytes.
    while (!core_->connections.empty()) {
      core_->EndLocked(core_->connections.begin()->first, false);
    }
    core_->keeping.clear();
    core_->changed.notify_all();
  }

  void CompleteConnect(uint64_t id, bool refuse, const sockaddr* remote, bool keep) override {
    std::lock_guard lock(core_->mutex);
    auto found = core_->waiting.find(id);
    if (found == core_->waiting.end()) return;  // the application gave up waiting
    ScriptedCore::Answer& answer = *found->second;
    answer.done = true;
    answer.refuse = refuse;
    answer.keep = keep;
    if (!refuse) std::memcpy(&answer.remote, remote, SizeOf(remote));
    if (keep) core_->keeping.insert(id);
    core_->waiting.erase(found);
    core_->changed.notify_all();
  }

  void CloseTcp(uint64_t id) override {
    std::lock_guard lock(core_->mutex);
    core_->keeping.erase(id);
    core_->EndLocked(id, false);
  }

  bool InjectTcp(uint64_t id, bool outgoing, const uint8_t* data, size_t len) override {
    {
      std::lock_guard lock(core_->mutex);
      auto found = core_->connections.find(id);
      if (found == core_->connections.end()) return false;
      const std::shared_ptr<ScriptedTcp> held = found->second;  // writing may end it
      ScriptedTcp& connection = *held;
      ScriptedTcp::Direction& direction = outgoing ? connection.up : connection.down;
      if (direction.end_pending) return false;  // nothing may follow the end
      if (len == 0) {
        direction.end_pending = true;
      } else if (direction.pending.size() + len > kMaxInjected) {
        direction.refused = true;
        return false;
      } else {
        direction.pending.append(reinterpret_cast<const char*>(data), len);
      }
      core_->WriteLocked(connection, outgoing);
    }
    core_->Wake();
    return true;
  }

  void PauseTcp(uint64_t id, bool paused) override {
    {
      std::lock_guard lock(core_->mutex);
      auto found = core_->connections.find(id);
      if (found == core_->connections.end()) return;
      found->second->paused = paused;
    }
    core_->Wake();
  }

  bool InjectUdpSend(uint64_t id, const sockaddr* remote, const uint8_t* data,
                     size_t len) override {
    std::shared_ptr<ScriptedSocket> socket = Find(id);
    if (!socket) return false;
    // Never waits: the system's writer must not stall on a full socket, which drops the
    // datagram as the network would.
    return sendto(socket->fd, data, len, MSG_DONTWAIT, remote, SizeOf(remote)) ==
           static_cast<ssize_t>(len);
  }

  bool InjectUdpReceive(uint64_t id, const sockaddr* remote, const uint8_t* data,
                        size_t len) override {
    std::lock_guard lock(core_->mutex);
    auto found = core_->by_id.find(id);
    if (found == core_->by_id.end()) return false;
    return core_->PushInboxLocked(*found->second, remote, data, len);
  }

  std::optional<std::string> ImagePath(uint32_t process_id) override {
    std::lock_guard lock(core_->mutex);
    auto found = core_->images.find(process_id);
    if (found == core_->images.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::shared_ptr<ScriptedSocket> Find(uint64_t id) {
    std::lock_guard lock(core_->mutex);
    auto found = core_->by_id.find(id);
    return found == core_->by_id.end() ? nullptr : found->second;
  }

  std::shared_ptr<ScriptedCore> core_;
};

}  // namespace

ScriptedCore::ScriptedCore() {
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  receiver = std::thread([this] { ReceiveLoop(); });
}

ScriptedCore::~ScriptedCore() {
  stopping = true;
  Wake();
  receiver.join();
  close(wake_fd);
}

void ScriptedCore::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd, &one, sizeof(one));
}

uint64_t ScriptedCore::SocketIdLocked(const std::shared_ptr<ScriptedSocket>& socket) {
  if (!events) return 0;
  if (socket->run != run) {
    socket->run = run;
    socket->id = events->OnUdpSocket(socket->process_id, socket->local);
    if (socket->id != 0) by_id[socket->id] = socket;
  }
  return socket->id;
}

bool ScriptedCore::PushInboxLocked(ScriptedSocket& socket, const sockaddr* from,
                                   const uint8_t* data, size_t len) {
  if (socket.closed || socket.inbox.size() >= kMaxInbox) return false;
  ScriptedDatagram datagram;
  datagram.bytes.assign(data, data + len);
  std::memcpy(&datagram.from, from, SizeOf(from));
  socket.inbox.push_back(std::move(datagram));
  changed.notify_all();
  return true;
}

void ScriptedCore::Deliver(const std::shared_ptr<ScriptedSocket>& socket, const sockaddr* from,
                           const uint8_t* data, size_t len) {
  std::lock_guard lock(mutex);
  if (socket->closed) return;
  const uint64_t id = SocketIdLocked(socket);
  if (id != 0 && events->OnUdpDatagram(id, false, from, data, len)) return;
  PushInboxLocked(*socket, from, data, len);
}

void ScriptedCore::EndLocked(uint64_t id, bool report) {
  auto found = connections.find(id);
  if (found == connections.end()) return;
  ScriptedTcp& connection = *found->second;
  connection.closed = true;
  // The application sees its socket end; the descriptors close with the last reference, which
  // the receive loop may still hold.
  shutdown(connection.app_side, SHUT_RDWR);
  shutdown(connection.real, SHUT_RDWR);
  connections.erase(found);
  if (report && events) events->OnTcpClosed(id);
}

void ScriptedCore::ReadLocked(ScriptedTcp& connection, bool outgoing, uint8_t* buffer,
                              size_t size) {
  ScriptedTcp::Direction& direction = outgoing ? connection.up : connection.down;
  const int fd = outgoing ? connection.app_side : connection.real;
  for (int reads = 0; reads < kReadsPerWake && !connection.paused; ++reads) {
    const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      // An end or a reset: either way nothing more comes from this side.
      direction.read_ended = true;
      events->OnTcpData(connection.id, outgoing, nullptr, 0);
      break;
    }
    if (!events->OnTcpData(connection.id, outgoing, buffer, static_cast<size_t>(n))) {
      connection.paused = true;
    }
  }
  if (connection.up.read_ended && connection.down.read_ended && connection.up.ended &&
      connection.down.ended) {
    EndLocked(connection.id, true);
  }
}

void ScriptedCore::WriteLocked(ScriptedTcp& connection, bool outgoing) {
  ScriptedTcp::Direction& direction = outgoing ? connection.up : connection.down;
  const int fd = outgoing ? connection.real : connection.app_side;
  while (!direction.pending.empty()) {
    const ssize_t n =
        send(fd, direction.pending.data(), direction.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (n < 0) {
      EndLocked(connection.id, true);  // the peer is gone: the connection is over
      return;
    }
    direction.pending.erase(0, static_cast<size_t>(n));
  }
  if (direction.pending.empty() && direction.end_pending && !direction.ended) {
    shutdown(fd, SHUT_WR);
    direction.ended = true;
  }
  if (direction.refused && direction.pending.size() <= kMaxInjected / 2) {
    direction.refused = false;
    events->OnTcpCanInject(connection.id, outgoing);
  }
  if (connection.up.read_ended && connection.down.read_ended && connection.up.ended &&
      connection.down.ended) {
    EndLocked(connection.id, true);
  }
}

void ScriptedCore::ServeConnections(const std::vector<pollfd>& fds, size_t first,
                                    const std::vector<std::shared_ptr<ScriptedTcp>>& kept,
                                    std::vector<uint8_t>& buffer) {
  for (size_t i = 0; i < kept.size(); ++i) {
    ScriptedTcp& connection = *kept[i];
    const short app_events = fds[first + 2 * i].revents;
    const short real_events = fds[first + 2 * i + 1].revents;
    std::lock_guard lock(mutex);
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (!connection.closed && (app_events & kReadable)) {
      ReadLocked(connection, true, buffer.data(), buffer.size());
    }
    if (!connection.closed && (real_events & kReadable)) {
      ReadLocked(connection, false, buffer.data(), buffer.size());
    }
    if (!connection.closed && (app_events & POLLOUT)) WriteLocked(connection, false);
    if (!connection.closed && (real_events & POLLOUT)) WriteLocked(connection, true);
  }
}

void ScriptedCore::ReceiveLoop() {
  std::vector<uint8_t> buffer(kMaxDatagram);
  while (!stopping) {
    std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
    std::vector<std::shared_ptr<ScriptedSocket>> owners;
    std::vector<std::shared_ptr<ScriptedTcp>> kept;
    {
      std::lock_guard lock(mutex);
      for (const auto& socket : sockets) {
        fds.push_back({socket->fd, POLLIN, 0});
        owners.push_back(socket);
      }
      for (const auto& [id, connection] : connections) {
        // A descriptor without interest is left out: a closed peer would wake poll at once.
        const auto entry = [](int fd, bool read, bool write) {
          const short wanted = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
          return pollfd{wanted != 0 ? fd : -1, wanted, 0};
        };
        const bool reading = !connection->paused;
        fds.push_back(entry(connection->app_side, reading && !connection->up.read_ended,
                            !connection->down.pending.empty()));
        fds.push_back(entry(connection->real, reading && !connection->down.read_ended,
                            !connection->up.pending.empty()));
        kept.push_back(connection);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] const ssize_t got = read(wake_fd, &count, sizeof(count));
    }
    for (size_t i = 0; i < owners.size(); ++i) {
      if ((fds[1 + i].revents & POLLIN) == 0) continue;
      for (int reads = 0; reads < kReadsPerWake; ++reads) {
        sockaddr_storage from{};
        socklen_t size = sizeof(from);
        const ssize_t n = recvfrom(owners[i]->fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) break;
        Deliver(owners[i], reinterpret_cast<sockaddr*>(&from), buffer.data(),
                static_cast<size_t>(n));
      }
    }
    ServeConnections(fds, 1 + owners.size(), kept, buffer);
  }
}

ScriptedUdp::ScriptedUdp(std::shared_ptr<ScriptedCore> core, std::shared_ptr<ScriptedSocket> socket)
    : core_(std::move(core)), socket_(std::move(socket)) {}

ScriptedUdp::~ScriptedUdp() {
  {
    std::lock_guard lock(core_->mutex);
    socket_->closed = true;
    if (core_->events && socket_->run == core_->run && socket_->id != 0) {
      core_->events->OnUdpClosed(socket_->id);
      core_->by_id.erase(socket_->id);
    }
    std::erase(core_->sockets, socket_);
  }
  core_->Wake();
}

const sockaddr_storage& ScriptedUdp::local() const {
  return socket_->local;
}

bool ScriptedUdp::SendTo(const sockaddr* to, const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  {
    std::lock_guard lock(core_->mutex);
    const uint64_t id = core_->SocketIdLocked(socket_);
    if (id != 0 && core_->events->OnUdpDatagram(id, true, to, bytes, len)) return true;
  }
  return sendto(socket_->fd, data, len, 0, to, SizeOf(to)) == static_cast<ssize_t>(len);
}

bool ScriptedUdp::Connect(const sockaddr* remote) {
  {
    std::lock_guard lock(core_->mutex);
    const uint64_t id = core_->SocketIdLocked(socket_);
    if (id != 0) core_->events->OnUdpConnect(id, remote);
  }
  return connect(socket_->fd, remote, SizeOf(remote)) == 0;
}

std::optional<ScriptedDatagram> ScriptedUdp::RecvFrom(int timeout_ms) {
  std::unique_lock lock(core_->mutex);
  if (!core_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return !socket_->inbox.empty(); })) {
    return std::nullopt;
  }
  ScriptedDatagram datagram = std::move(socket_->inbox.front());
  socket_->inbox.pop_front();
  return datagram;
}

ScriptedApp::ScriptedApp(std::shared_ptr<ScriptedCore> core, uint32_t process_id)
    : core_(std::move(core)), process_id_(process_id) {}

int ScriptedApp::Connect(const sockaddr* remote) {
  Flow flow{process_id_, {}, {}};
  const int fd = BoundSocket(remote->sa_family, SOCK_STREAM, &flow.local);
  if (fd < 0) return -1;
  SetLimits(fd);
  const uint16_t port = PortOf(flow.local);
  flow.local = SourceTowards(remote);
  SetPort(&flow.local, port);
  std::memcpy(&flow.remote, remote, SizeOf(remote));

  ScriptedCore::Answer answer;
  uint64_t id = 0;
  uint64_t run = 0;
  {
    std::unique_lock lock(core_->mutex);
    run = core_->run;
    if (core_->events) id = core_->events->OnTcpConnectRequest(flow);
    if (id != 0) {
      core_->waiting[id] = &answer;
      if (!core_->changed.wait_for(lock, kAnswerLimit, [&] { return answer.done; })) {
        core_->waiting.erase(id);
        close(fd);
        errno = ETIMEDOUT;
        return -1;
      }
    }
  }
  if (answer.refuse) {
    close(fd);
    errno = ECONNREFUSED;
    return -1;
  }
  const sockaddr* target =
      id == 0 || answer.unchanged ? remote : reinterpret_cast<const sockaddr*>(&answer.remote);
  if (connect(fd, target, SizeOf(target)) != 0) {
    const int error = errno;
    close(fd);
    if (answer.keep) {
      std::lock_guard lock(core_->mutex);
      if (core_->keeping.erase(id) > 0) core_->events->OnTcpClosed(id);
    }
    errno = error;
    return -1;
  }
  return answer.keep ? Keep(id, run, fd) : fd;
}

int ScriptedApp::Keep(uint64_t id, uint64_t run, int fd) {
  int pair[2];
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  const bool made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
  const int error = errno;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  std::unique_lock lock(core_->mutex);
  if (core_->run != run) {
    // The driver stopped meanwhile: the connection goes on as an ordinary one.
    if (made) {
      close(pair[0]);
      close(pair[1]);
    }
    return fd;
  }
  // Not wanted any more: the system closed it before it was established.
  const bool wanted = core_->keeping.erase(id) > 0;
  if (!wanted || !made) {
    if (wanted) core_->events->OnTcpClosed(id);  // it cannot be set up: the system learns so
    close(fd);
    if (made) {
      close(pair[0]);
      close(pair[1]);
    }
    errno = wanted ? error : ECONNRESET;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  auto connection = std::make_shared<ScriptedTcp>(id, pair[1], fd);
  core_->connections[id] = connection;
  core_->events->OnTcpEstablished(id, local);
  lock.unlock();
  core_->Wake();
  SetLimits(pair[0]);
  return pair[0];
}

std::unique_ptr<ScriptedUdp> ScriptedApp::OpenUdp(int family) {
  sockaddr_storage local{};
  const int fd = BoundSocket(family, SOCK_DGRAM, &local);
  if (fd < 0) return nullptr;
  auto socket = std::make_shared<ScriptedSocket>(fd, process_id_, local);
  {
    std::lock_guard lock(core_->mutex);
    core_->sockets.push_back(socket);
  }
  core_->Wake();
  return std::make_unique<ScriptedUdp>(core_, std::move(socket));
}

ScriptedNetwork::ScriptedNetwork() : core_(std::make_shared<ScriptedCore>()) {}

ScriptedNetwork::~ScriptedNetwork() = default;

std::unique_ptr<Backend> ScriptedNetwork::MakeBackend() {
  return std::make_unique<ScriptedBackend>(core_);
}

ScriptedApp ScriptedNetwork::Launch(uint32_t process_id, const std::string& image_path) {
  std::lock_guard lock(core_->mutex);
  core_->images[process_id] = image_path;
  return ScriptedApp(core_, process_id);
}

}  // namespace filterdriver
