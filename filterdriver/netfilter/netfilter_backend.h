// The stand-in driver's backend for real traffic: it intercepts the network namespace its
// process runs in with nftables rules, a netfilter queue, connection marks and NAT, and
// presents new TCP connections and UDP sockets and their outgoing datagrams to the device side,
// which matches its rules against them. It cannot carry a connection's data: a connection the
// system asks to keep goes ahead unkept.
//
// What it installs: an nftables table "zudere" and, through the xtables layer, a chain
// "ZUDERE" in the mangle table whose queue rules fail open (traffic passes when no program is
// bound to the queue), unless ZUDERE_LOCKDOWN=1 asks that it be dropped instead. Start replaces
// what a run that died left; Stop removes it all. Both forget the tracked connections that
// carry a decision, so that no decision outlives the run that made it.
#ifndef FILTERDRIVER_NETFILTER_NETFILTER_BACKEND_H_
#define FILTERDRIVER_NETFILTER_NETFILTER_BACKEND_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "filterdriver/backend.h"
#include "filterdriver/netfilter/injector.h"
#include "filterdriver/netfilter/network_namespace.h"
#include "filterdriver/netfilter/packet.h"
#include "filterdriver/netfilter/process_finder.h"
#include "filterdriver/netfilter/queue.h"
#include "filterdriver/netfilter/ruleset.h"
#include "filterdriver/netfilter/socket_diag.h"
#include "filterdriver/netfilter/tcp_connections.h"
#include "filterdriver/netfilter/udp_sockets.h"

namespace filterdriver::netfilter {

class NetfilterBackend : public Backend {
 public:
  static constexpr uint16_t kDefaultQueue = 0;

  explicit NetfilterBackend(uint16_t queue_number = kDefaultQueue);
  ~NetfilterBackend() override;
  NetfilterBackend(const NetfilterBackend&) = delete;
  NetfilterBackend& operator=(const NetfilterBackend&) = delete;

  // Intercepts the calling thread's network namespace. Refuses the machine's initial one
  // unless the user allowed it (see network_namespace.h), with the reason on standard error.
  bool Start(BackendEvents* events, uint32_t opener_process_id) override;
  // Lets waiting connections through and removes the rules. Not from within an event: it
  // waits for the thread that delivers them.
  void Stop() override;

  void CompleteConnect(uint64_t id, bool refuse, const sockaddr* remote, bool keep) override;
  void CloseTcp(uint64_t id) override;
  bool InjectTcp(uint64_t id, bool outgoing, const uint8_t* data, size_t len) override;
  void PauseTcp(uint64_t id, bool paused) override;
  bool InjectUdpSend(uint64_t id, const sockaddr* remote, const uint8_t* data, size_t len) override;
  bool InjectUdpReceive(uint64_t id, const sockaddr* remote, const uint8_t* data,
                        size_t len) override;
  std::optional<std::string> ImagePath(uint32_t process_id) override;
  void Select(const Selection& selection, const Selection::Update& update) override;
  int ServedDescriptor() override;
  void Serve() override;
  void SetReaderWaiting(bool waiting) override;

 private:
  // Queue thread: reads the queue while no reader of the device does.
  void RunQueueThread();
  bool ReaderGone() const;
  void ServeUpTo(size_t batches);
  // Whichever thread serves.
  void OnPacket(const Queue::Message& message);
  void OnSyn(uint32_t packet_id, const Packet& syn);
  void OnDatagram(uint32_t packet_id, const Packet& datagram);
  // What the kernel recorded of the packet's flow when the queue rules queued it.
  std::optional<SocketOwners::Flow> KernelFlow(const Packet& packet) const;
  // The process that sends the packet, 0 when unknown: as the kernel recorded it with the flow,
  // or else looked up.
  uint32_t Owner(const Packet& packet, const std::optional<SocketOwners::Flow>& flow);
  void NoteExecutable(uint32_t process, uint64_t executable);
  std::optional<std::string> ReadImagePath(uint32_t process_id);
  // Sweep thread: reports closed UDP sockets.
  void Sweep();

  void Release(const std::vector<uint32_t>& held, uint32_t decision);
  // Forgets the tracked connections that carry a decision of any run, with their NAT.
  void ForgetDecisions();

  const uint16_t queue_number_;
  BackendEvents* events_ = nullptr;

  // Start and Stop take it exclusively; the device's calls share it, so that they never use
  // a queue or socket that Stop is tearing down.
  std::shared_mutex lifetime_;
  std::unique_ptr<NetworkNamespace> namespace_;
  std::unique_ptr<Ruleset> ruleset_;
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<SocketDiag> diag_;        // the queue thread's and the device's
  std::unique_ptr<SocketDiag> sweep_diag_;  // the sweep's dumps, so they never delay a packet
  std::unique_ptr<Injector> injector_;
  ProcessFinder finder_;  // the serving thread only, but for its kernel()
  TcpConnections connections_;
  UdpSockets udp_;

  // One thread at a time reads the queue; while false (not started, or stopping) none does.
  std::mutex serving_;
  bool serving_enabled_ = false;  // guarded by serving_
  std::atomic<bool> reader_waiting_{false};
  std::atomic<int64_t> reader_left_{0};  // steady clock, nanoseconds

  // Image paths read, and the executable each process last used a socket with.
  struct Image {
    uint64_t executable;
    std::string path;
  };
  std::mutex images_mutex_;
  std::unordered_map<uint32_t, uint64_t> executables_;  // guarded by images_mutex_
  std::unordered_map<uint32_t, Image> images_;          // guarded by images_mutex_

  std::mutex control_;  // one Start or Stop at a time
  std::thread queue_thread_;
  std::thread sweep_thread_;
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool sweep_stop_ = false;  // guarded by sweep_mutex_
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_NETFILTER_BACKEND_H_
