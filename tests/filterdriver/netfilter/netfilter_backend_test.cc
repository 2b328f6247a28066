// The netfilter backend on real traffic: each test makes a client and a world namespace,
// runs the backend in the client one and plays applications there (the test process itself,
// or a real curl), with a fake device side deciding.
#include "filterdriver/netfilter/netfilter_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/filterdriver/netfilter/fake_events.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/namespace_pair.h"
#include "tests/support/stderr_capture.h"

namespace {

using filterdriver::netfilter::NetfilterBackend;
using testing_support::FakeEvents;
using testing_support::NamespacePair;
using testing_support::PortOf;
using testing_support::SocketAddress;
using namespace std::chrono_literals;

// The opener in tests that play applications: not this process, so its sockets are presented.
constexpr uint32_t kOtherOpener = 0x7ffffff0;

// Views a storage address as the generic sockaddr that the socket calls take; the storage is large
// enough for either family.
const sockaddr* Sa(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}
// The length to pass with an address: the IPv6 structure's size for AF_INET6, the IPv4 one for any
// other family, an all-zero storage included.
socklen_t Len(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string Text(const sockaddr_storage& s) {
  char ip[INET6_ADDRSTRLEN] = {};
  const void* addr =
      s.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&s)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr);
  // The buffer fits the longest IPv6 text, and if inet_ntop fails the zeroed buffer leaves the ip
  // part empty.
  inet_ntop(s.ss_family, addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(PortOf(s));
}

// The address the kernel gave fd, such as the ephemeral port chosen for a bind to port 0 or for a
// first sendto; if getsockname fails the result stays all zero.
sockaddr_storage LocalOf(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s;
}

// Owns one descriptor and closes it when the scope ends, so an ASSERT that returns early still
// closes it; copies are deleted so that no two owners close the same number, and a negative value
// means there is nothing to close.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A listening or datagram socket bound to `ip` on an ephemeral port.
int Bound(int type, const std::string& ip) {
  // Port 0 lets the kernel choose a free port, which callers read back through LocalOf.
  sockaddr_storage a = SocketAddress(ip, 0);
  int fd = socket(a.ss_family, type | SOCK_CLOEXEC, 0);
  // Any failing step returns -1, which the callers check with ASSERT_GE.
  if (fd < 0 || bind(fd, Sa(a), Len(a)) != 0) return -1;
  // Only stream sockets listen; datagram sockets are ready once bound.
  if (type == SOCK_STREAM && listen(fd, 64) != 0) return -1;
  return fd;
}

// True only when poll reports the single descriptor ready within timeout_ms; a timeout of 0 checks
// without waiting, which is how tests show that nothing has arrived.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Keeps only the standard output of the program's run.
std::string Output(const std::vector<std::string>& argv) {
  return testing_support::RunProgram(argv).out;
}

// One address family's case: the client and world addresses of the namespace pair, and the
// loopback address of this namespace, which the re-aim test listens on.
struct Family {
  std::string name;
  std::string client;
  std::string world;
  std::string loopback;
};

// Lets gtest name a Family by its name in messages rather than dumping its bytes.
void PrintTo(const Family& family, std::ostream* os) {
  *os << family.name;
}

// Each test gets a new namespace pair with the calling thread inside the client namespace, so
// sockets made by the test are the application traffic that the started backend sees, while
// events_ plays the device.
class NetfilterLabTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without root no namespaces can be made, so the test is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    std::string error;
    pair_ = NamespacePair::Create(&error);
    ASSERT_NE(pair_, nullptr) << error;
    // in_client_ keeps this thread in the client namespace for the whole test; every later socket
    // is made there unless it goes through InWorld.
    in_client_ = std::make_unique<NamespacePair::Enter>(pair_->client());
    ASSERT_TRUE(in_client_->ok());
  }

  // Stopping the backend first ends its calls into events_ and the tests' callbacks while the
  // namespaces still exist; the thread then leaves the client namespace before the pair is
  // destroyed.
  void TearDown() override {
    if (backend_) backend_->Stop();
    backend_.reset();
    in_client_.reset();
    pair_.reset();
  }

  // opener is the process id the backend treats as its own; the default is not this process, so
  // the test's own sockets are presented as an application's. A failed Start ends the calling test
  // through the ASSERT.
  void StartBackend(uint32_t opener = kOtherOpener) {
    backend_ = std::make_unique<NetfilterBackend>();
    ASSERT_TRUE(backend_->Start(&events_, opener));
  }

  // A socket made in the world namespace.
  int InWorld(int type, const std::string& ip) {
    // The world namespace is entered only for this scope; the socket stays in the namespace it was
    // made in after the thread returns to the client one.
    NamespacePair::Enter world(pair_->world());
    return Bound(type, ip);
  }

  // Rules of the client namespace as the tools list them.
  std::string NamespaceRules() {
    // Joins nft's full ruleset with the iptables-nft listings of both families, so that a test can
    // compare every rule before, during and after a run.
    return Output({"/usr/sbin/nft", "list", "ruleset"}) + Output({"/usr/sbin/iptables-nft-save"}) +
           Output({"/usr/sbin/ip6tables-nft-save"});
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<NamespacePair::Enter> in_client_;
  FakeEvents events_;
  std::unique_ptr<NetfilterBackend> backend_;
};

class TcpTest : public NetfilterLabTest, public testing::WithParamInterface<Family> {
 protected:
  // A blocking connect from the client namespace to a world listener; errno on failure.
  int Connect(const sockaddr_storage& to, int* fd_out, std::chrono::microseconds* took) {
    // The descriptor is handed back even when connect fails, so the caller can own and close it;
    // took times only the blocking connect(), which waits on the device's answer, and errno is
    // read straight after it.
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *fd_out = fd;
    auto start = std::chrono::steady_clock::now();
    int r = connect(fd, Sa(to), Len(to));
    *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start);
    return r == 0 ? 0 : errno;
  }
};

TEST_P(TcpTest, AcceptedConnectionIsPresentedWithItsProcessAndAddressesAndCanBeClosed) {
  Fd listener(InWorld(SOCK_STREAM, GetParam().world));
  ASSERT_GE(listener.fd, 0);
  sockaddr_storage target = LocalOf(listener.fd);
  // The answer comes before the backend has filed the request, as a fast device may give it.
  events_.on_connect = [this](uint64_t id, const filterdriver::Flow& flow) {
    // Not refused, aimed at the application's own remote address and not kept: the connection goes
    // where it was headed, answered from inside OnTcpConnectRequest.
    backend_->CompleteConnect(id, false, Sa(flow.remote), false);
  };
  StartBackend();
  int fd;
  std::chrono::microseconds took;
  ASSERT_EQ(Connect(target, &fd, &took), 0);
  Fd client(fd);
  // Exactly one request: the connection was presented once, not again for a retry.
  ASSERT_EQ(events_.connects().size(), 1u);
  filterdriver::Flow flow = events_.connects()[0];
  // The test process itself is the application here, so the flow must carry its process id.
  EXPECT_EQ(flow.process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(Text(flow.local), Text(LocalOf(fd)));
  EXPECT_EQ(Text(flow.remote), Text(target));
  // The listener turning readable shows the connection really reached the world namespace.
  EXPECT_TRUE(Readable(listener.fd, 2000));
  // Closing it from the device aborts the application's socket.
  backend_->CloseTcp(events_.connect_ids()[0]);
  // After the device closes the connection, the application's socket wakes and its read fails with
  // ECONNABORTED.
  ASSERT_TRUE(Readable(fd, 2000));
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, ECONNABORTED);
}

// A refusal answered in the callback must make connect fail with ECONNREFUSED in under 500ms, and
// the world listener must see no connection at all.
TEST_P(TcpTest, RefusedConnectionFailsAtOnce) {
  Fd listener(InWorld(SOCK_STREAM, GetParam().world));
  ASSERT_GE(listener.fd, 0);
  events_.on_connect = [this](uint64_t id, const filterdriver::Flow&) {
    backend_->CompleteConnect(id, true, nullptr, false);
  };
  StartBackend();
  int fd;
  std::chrono::microseconds took;
  EXPECT_EQ(Connect(LocalOf(listener.fd), &fd, &took), ECONNREFUSED);
  Fd client(fd);
  EXPECT_LT(took, 500ms);
  EXPECT_FALSE(Readable(listener.fd, 0));
}

// The device re-aims the connection at a listener on this namespace's loopback: it must arrive
// from the application's own port, carry data, and never reach the world listener.
TEST_P(TcpTest, ReAimedConnectionReachesTheListenerFromItsOwnPort) {
  Fd world(InWorld(SOCK_STREAM, GetParam().world));
  Fd tunnel(Bound(SOCK_STREAM, GetParam().loopback));
  ASSERT_GE(world.fd, 0);
  ASSERT_GE(tunnel.fd, 0);
  sockaddr_storage tunnel_address = LocalOf(tunnel.fd);
  StartBackend();
  // The answer comes from another thread while the application waits in connect().
  std::thread device([&] {
    // An ASSERT here returns only from the lambda, so a missing request shows up as a failure and
    // as a refused or hung connect below.
    ASSERT_TRUE(events_.WaitUntil([&] { return !events_.connects_locked().empty(); }));
    // The loopback listener's address becomes the new destination of the waiting connect.
    backend_->CompleteConnect(events_.connect_ids()[0], false, Sa(tunnel_address), false);
  });
  int fd;
  std::chrono::microseconds took;
  int result = Connect(LocalOf(world.fd), &fd, &took);
  // Joined before the result is checked, so the thread never outlives the locals it captured by
  // reference.
  device.join();
  ASSERT_EQ(result, 0);
  Fd client(fd);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ASSERT_TRUE(Readable(tunnel.fd, 2000));
  Fd accepted(accept(tunnel.fd, reinterpret_cast<sockaddr*>(&peer), &len));
  ASSERT_GE(accepted.fd, 0);
  // The source port seen by the loopback listener is the one the application's socket holds:
  // re-aiming keeps the port.
  EXPECT_EQ(PortOf(peer), PortOf(LocalOf(fd)));
  ASSERT_EQ(write(fd, "hi", 2), 2);
  char buf[2];
  EXPECT_EQ(read(accepted.fd, buf, 2), 2);
  // Nothing may have been queued at the world listener the connection was first aimed at.
  EXPECT_FALSE(Readable(world.fd, 0));
}

// The system asks to keep a connection's data, which this backend cannot carry: the connection
// goes ahead unkept, and the device learns that it will see nothing more of it.
TEST_P(TcpTest, ConnectionAskedToBeKeptGoesAheadUnkept) {
  Fd listener(InWorld(SOCK_STREAM, GetParam().world));
  events_.on_connect = [this](uint64_t id, const filterdriver::Flow& flow) {
    // The last argument asks for the connection to be kept, which this backend cannot do.
    backend_->CompleteConnect(id, false, Sa(flow.remote), true);
  };
  StartBackend();
  int fd;
  std::chrono::microseconds took;
  ASSERT_EQ(Connect(LocalOf(listener.fd), &fd, &took), 0);
  Fd client(fd);
  ASSERT_EQ(events_.connect_ids().size(), 1u);
  const uint64_t id = events_.connect_ids()[0];
  // The device hears of the unkept connection through OnTcpClosed with the request's id.
  ASSERT_TRUE(events_.WaitUntil([&] { return !events_.tcp_closed_locked().empty(); }));
  EXPECT_EQ(events_.tcp_closed(), std::vector<uint64_t>{id});
  const uint8_t byte = 'x';
  // Injecting into a connection that is not kept is rejected.
  EXPECT_FALSE(backend_->InjectTcp(id, true, &byte, 1));
  ASSERT_EQ(write(fd, "hi", 2), 2);
  Fd accepted(accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);
  char buf[2];
  EXPECT_EQ(read(accepted.fd, buf, 2), 2);
  // None of the kept-connection callbacks (established, data, can-inject) arrived.
  EXPECT_TRUE(events_.unexpected().empty());
}

TEST_P(TcpTest, ConnectionNoRulePresentsPassesUnseen) {
  Fd listener(InWorld(SOCK_STREAM, GetParam().world));
  // With nothing presented, FakeEvents returns 0 for the request and records nothing.
  events_.presents = [](int, uint32_t, const sockaddr*) { return false; };
  StartBackend();
  int fd;
  std::chrono::microseconds took;
  EXPECT_EQ(Connect(LocalOf(listener.fd), &fd, &took), 0);
  Fd client(fd);
  EXPECT_TRUE(events_.connects().empty());
}

// Each parameterised suite runs once per entry, named through CaseName.
const Family kFamilies[] = {
    {"IPv4", NamespacePair::kClient4, NamespacePair::kWorld4, "127.0.0.1"},
    {"IPv6", NamespacePair::kClient6, NamespacePair::kWorld6, "::1"},
};
INSTANTIATE_TEST_SUITE_P(Families, TcpTest, testing::ValuesIn(kFamilies),
                         testing_support::CaseName());

class UdpTest : public NetfilterLabTest, public testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    NetfilterLabTest::SetUp();
    // A skip or failed assertion in the base SetUp only returns from that function, so this check
    // keeps the derived one from using a pair that was never made.
    if (IsSkipped() || HasFailure()) return;
    receiver_ = InWorld(SOCK_DGRAM, GetParam().world);
    ASSERT_GE(receiver_, 0);
    target_ = LocalOf(receiver_);
    // The application socket is made in the client namespace and left unbound; its first sendto
    // picks the port that the tests compare against.
    app_ = socket(target_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(app_, 0);
  }
  void TearDown() override {
    if (app_ >= 0) close(app_);
    if (receiver_ >= 0) close(receiver_);
    NetfilterLabTest::TearDown();
  }

  void Send(const std::string& text) {
    ASSERT_EQ(sendto(app_, text.data(), text.size(), 0, Sa(target_), Len(target_)),
              static_cast<ssize_t>(text.size()));
  }

  // Both start at -1 so TearDown closes only what SetUp opened.
  int receiver_ = -1;
  int app_ = -1;
  sockaddr_storage target_{};
};

// The fake takes each datagram and the device never injects it, so the receiver must stay silent
// for 300ms.
TEST_P(UdpTest, DatagramTheDeviceKeepsIsDropped) {
  StartBackend();
  Send("one");
  Send("two");
  ASSERT_TRUE(events_.WaitUntil([&] { return events_.datagrams_locked().size() == 2; }));
  EXPECT_FALSE(Readable(receiver_, 300));
  // Two datagrams from one socket lead to a single OnUdpSocket report.
  ASSERT_EQ(events_.sockets().size(), 1u);  // the socket is reported once
  auto socket = events_.sockets()[0];
  EXPECT_EQ(socket.process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(PortOf(socket.local), PortOf(LocalOf(app_)));
  // The second datagram carries the reported socket's id, its destination and its own bytes.
  auto datagram = events_.datagrams()[1];
  EXPECT_EQ(datagram.id, socket.id);
  EXPECT_EQ(Text(datagram.remote), Text(target_));
  EXPECT_EQ(std::string(datagram.bytes.begin(), datagram.bytes.end()), "two");
}

TEST_P(UdpTest, DatagramInjectedForSendingLeavesAsTheApplicationsOwn) {
  // Each presented datagram is handed back for sending unchanged.
  events_.on_datagram = [this](const FakeEvents::Datagram& d) {
    EXPECT_TRUE(backend_->InjectUdpSend(d.id, Sa(d.remote), d.bytes.data(), d.bytes.size()));
  };
  StartBackend();
  std::string big(3000, 'x');  // larger than the link: sent in fragments
  for (const std::string& text : {std::string("hello"), big}) {
    Send(text);
    ASSERT_TRUE(Readable(receiver_, 2000)) << text.size();
    // The buffer is larger than the 3000-byte datagram, so it arrives in one piece.
    char buf[4096];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(receiver_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed recvfrom gives -1; clamping to 0 keeps the size from wrapping to a huge value.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), text);
    // The injected datagram must leave from the client address and the application's own port.
    EXPECT_EQ(Text(from), GetParam().client + ":" + std::to_string(PortOf(LocalOf(app_))));
  }
}

// A broadcast the system lets pass leaves as it would have without it.
TEST_F(NetfilterLabTest, BroadcastInjectedForSendingLeaves) {
  // A socket bound to the wildcard address in the world namespace receives the link's broadcast.
  Fd receiver(InWorld(SOCK_DGRAM, "0.0.0.0"));
  ASSERT_GE(receiver.fd, 0);
  // The link's own broadcast address: the client has no route that 255.255.255.255 could take.
  sockaddr_storage broadcast = SocketAddress("198.51.100.255", PortOf(LocalOf(receiver.fd)));
  Fd app(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // Without SO_BROADCAST the kernel rejects a sendto to a broadcast address.
  ASSERT_EQ(setsockopt(app.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  events_.on_datagram = [this](const FakeEvents::Datagram& d) {
    EXPECT_TRUE(backend_->InjectUdpSend(d.id, Sa(d.remote), d.bytes.data(), d.bytes.size()));
  };
  StartBackend();
  ASSERT_EQ(sendto(app.fd, "all", 3, 0, Sa(broadcast), Len(broadcast)), 3);
  ASSERT_TRUE(Readable(receiver.fd, 2000));
  char buf[16];
  EXPECT_EQ(recv(receiver.fd, buf, sizeof buf, 0), 3);
}

TEST_P(UdpTest, DatagramInjectedForReceivingComesFromTheOriginalDestination) {
  // The device answers each question in place of the world's receiver.
  events_.on_datagram = [this](const FakeEvents::Datagram& d) {
    const uint8_t answer[] = {'a', 'n', 's'};
    EXPECT_TRUE(backend_->InjectUdpReceive(d.id, Sa(d.remote), answer, sizeof answer));
  };
  StartBackend();
  Send("question");
  ASSERT_TRUE(Readable(app_, 2000));
  char buf[16];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(app_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "ans");
  // The answer must appear to come from the address the question was sent to, while the receiver
  // gets nothing.
  EXPECT_EQ(Text(from), Text(target_));
  EXPECT_FALSE(Readable(receiver_, 0));
}

// Every question of a socket is presented and answered, not only the first: an answer delivered
// to the socket must not hide the socket's next datagrams from the queue.
TEST_P(UdpTest, EveryDatagramOfASocketIsAnsweredByInjection) {
  events_.on_datagram = [this](const FakeEvents::Datagram& d) {
    // Each answer is the question with '!' in front, so "two" must come back as "!two".
    std::vector<uint8_t> answer = d.bytes;
    answer.insert(answer.begin(), '!');
    EXPECT_TRUE(backend_->InjectUdpReceive(d.id, Sa(d.remote), answer.data(), answer.size()));
  };
  StartBackend();
  // Each round waits for its answer before the next send, so a lost second or third question fails
  // its own round.
  for (const std::string text : {"one", "two", "three"}) {
    Send(text);
    ASSERT_TRUE(Readable(app_, 2000)) << text;
    char buf[16];
    ssize_t n = recv(app_, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "!" + text);
  }
  EXPECT_FALSE(Readable(receiver_, 0));
}

TEST_P(UdpTest, ClosedSocketIsReportedSoon) {
  StartBackend();
  Send("x");
  // The socket must be reported first so that its close can be matched to an id.
  ASSERT_TRUE(events_.WaitUntil([&] { return !events_.sockets_locked().empty(); }));
  close(app_);
  // Set to -1 so that TearDown does not close the number again.
  app_ = -1;
  auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(events_.WaitUntil([&] { return !events_.closed_locked().empty(); }, 2s));
  // The close must be reported within a second, not only within the 2s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s);
  EXPECT_EQ(events_.closed()[0], events_.sockets()[0].id);
}

TEST_P(UdpTest, DatagramNoRulePresentsPassesUnseen) {
  events_.presents = [](int, uint32_t, const sockaddr*) { return false; };
  StartBackend();
  Send("plain");
  Send("again");
  for (const char* text : {"plain", "again"}) {
    ASSERT_TRUE(Readable(receiver_, 2000)) << text;
    char buf[16];
    ssize_t n = recv(receiver_, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), text);
  }
  EXPECT_TRUE(events_.datagrams().empty());
}

INSTANTIATE_TEST_SUITE_P(Families, UdpTest, testing::ValuesIn(kFamilies),
                         testing_support::CaseName());

// The device leaves out the opener's traffic by its process id: the backend must name this
// process as the owner, and the traffic must then flow as if nothing were there.
TEST_F(NetfilterLabTest, OpenersOwnTrafficIsNeverPresented) {
  Fd listener(InWorld(SOCK_STREAM, NamespacePair::kWorld4));
  Fd receiver(InWorld(SOCK_DGRAM, NamespacePair::kWorld6));
  const auto opener = static_cast<uint32_t>(getpid());
  std::vector<uint32_t> owners;
  std::mutex owners_mutex;
  // Records every owner the selection is asked about, and presents nothing of the opener's.
  events_.presents = [&](int, uint32_t process_id, const sockaddr*) {
    std::lock_guard lock(owners_mutex);
    owners.push_back(process_id);
    return process_id != opener;
  };
  // Here the backend is told that this very process is its own.
  StartBackend(opener);
  sockaddr_storage to = LocalOf(listener.fd);
  Fd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(tcp.fd, Sa(to), Len(to)), 0);
  Fd udp(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage dest = LocalOf(receiver.fd);
  EXPECT_EQ(sendto(udp.fd, "x", 1, 0, Sa(dest), Len(dest)), 1);
  EXPECT_TRUE(Readable(receiver.fd, 2000));
  EXPECT_TRUE(events_.connects().empty());
  EXPECT_TRUE(events_.datagrams().empty());
  backend_->Stop();  // no more calls into the selection, which holds this test's locals
  // Where the kernel marks the opener's sockets, their packets are not even queued and nobody is
  // asked; otherwise the device is asked, and passes them.
  std::lock_guard lock(owners_mutex);
  // Every owner asked about was the opener; any other id would mean the backend named the wrong
  // owner.
  for (uint32_t owner : owners) EXPECT_EQ(owner, opener);
}

TEST_F(NetfilterLabTest, RealProgramIsAttributedWithItsImage) {
  Fd listener(InWorld(SOCK_STREAM, NamespacePair::kWorld4));
  std::string url = "http://" + std::string(NamespacePair::kWorld4) + ":" +
                    std::to_string(PortOf(LocalOf(listener.fd))) + "/";
  StartBackend();
  // The child becomes curl; its connect waits on the device like any application's.
  pid_t curl = fork();
  if (curl == 0) {
    // curl's output is sent to /dev/null so it stays out of the test's log.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/curl", "curl", "-s", "-m", "5", url.c_str(), nullptr);
    // Reached only when execl fails.
    _exit(127);
  }
  ASSERT_GT(curl, 0);
  bool presented = events_.WaitUntil([&] { return !events_.connects_locked().empty(); });
  // The connection waits for the answer, so curl still runs while its image is read.
  std::optional<std::string> image;
  // The image is read while curl still waits in connect, so its process exists.
  if (presented) image = backend_->ImagePath(events_.connects()[0].process_id);
  // Refusing the connection makes curl exit with 7.
  if (presented) backend_->CompleteConnect(events_.connect_ids()[0], true, nullptr, false);
  int status = 0;
  // The child is reaped before any ASSERT can return, so it never lingers.
  waitpid(curl, &status, 0);
  ASSERT_TRUE(presented);
  EXPECT_EQ(events_.connects()[0].process_id, static_cast<uint32_t>(curl));
  EXPECT_EQ(image, std::optional<std::string>("/usr/bin/curl"));
  EXPECT_EQ(WEXITSTATUS(status), 7);  // curl: could not connect
}

// No trace may remain: the rules after Stop match those before Start, and nft lists no tables.
TEST_F(NetfilterLabTest, StopRemovesEverythingItInstalled) {
  std::string before = NamespaceRules();
  StartBackend();
  std::string running = NamespaceRules();
  // While running, the ruleset holds the nft table, the jumps to the chain and queue rules with
  // --queue-bypass.
  EXPECT_NE(running.find("table inet zudere"), std::string::npos) << running;
  EXPECT_NE(running.find("-j ZUDERE"), std::string::npos) << running;
  EXPECT_NE(running.find("--queue-bypass"), std::string::npos) << running;
  backend_->Stop();
  EXPECT_EQ(NamespaceRules(), before);
  EXPECT_EQ(Output({"/usr/sbin/nft", "list", "tables"}), "");
}

// A backend killed with its rules in place must leave traffic flowing, and a new Start must
// replace the old table rather than add a second.
TEST_F(NetfilterLabTest, KilledProgramLeavesTrafficFlowingAndItsTableIsReplaced) {
  Fd listener(InWorld(SOCK_STREAM, NamespacePair::kWorld4));
  int ready[2];
  // The pipe carries the child's Start result, so the parent kills only once the rules are in
  // place.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // A device that never answers: the program dies with its rules in place.
    FakeEvents silent;
    NetfilterBackend backend;
    char ok = backend.Start(&silent, kOtherOpener) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // The child waits here until it is killed, never stopping its backend.
    pause();
    _exit(0);
  }
  char ok = '0';
  // Blocks until the child has written its one byte.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  close(ready[1]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Checked only after the kill, so a failed Start never leaves the child running.
  ASSERT_EQ(ok, '1');
  EXPECT_NE(NamespaceRules().find("table inet zudere"), std::string::npos);

  sockaddr_storage to = LocalOf(listener.fd);
  Fd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Nothing serves the stale rules, yet the connection still succeeds.
  EXPECT_EQ(connect(tcp.fd, Sa(to), Len(to)), 0);

  StartBackend();
  std::string rules = NamespaceRules();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Counts every occurrence, stepping one character past each match.
    for (size_t at = rules.find(what); at != std::string::npos; at = rules.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("table inet zudere"), 1u);
  // Exactly one OUTPUT jump per family after replacement.
  EXPECT_EQ(count("-A OUTPUT -j ZUDERE"), 2u);  // one for IPv4, one for IPv6
  backend_->Stop();
  EXPECT_EQ(Output({"/usr/sbin/nft", "list", "tables"}), "");
}

// In the machine's initial namespace Start must refuse, log why with the variable's name, and
// touch no tables.
TEST(NetfilterSafetyTest, RefusesTheMachinesInitialNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read process 1's namespace";
  struct stat own;
  ASSERT_EQ(stat("/proc/thread-self/ns/net", &own), 0);
  // Process 1's namespace, or the kernel's fixed inode of the initial one where that is hidden.
  struct stat initial;
  // When process 1's namespace cannot be read, the kernel's fixed inode number stands for the
  // initial one.
  if (stat("/proc/1/ns/net", &initial) != 0) initial.st_ino = 0xeffffff9;
  // Only a test run in the initial namespace can check this, so any other is skipped.
  if (own.st_ino != initial.st_ino) GTEST_SKIP() << "not run in the initial namespace";
  // Unset so that the refusal is not bypassed.
  unsetenv(filterdriver::netfilter::kAllowInitialNamespace);
  FakeEvents events;
  NetfilterBackend backend;
  // The tables before Start, to show that the refused Start changed none.
  std::string tables = Output({"/usr/sbin/nft", "list", "tables"});
  testing_support::StderrCapture capture;
  EXPECT_FALSE(backend.Start(&events, kOtherOpener));
  std::string log = capture.Take();
  EXPECT_NE(log.find("refusing to intercept the machine's initial network namespace"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(filterdriver::netfilter::kAllowInitialNamespace), std::string::npos);
  EXPECT_EQ(Output({"/usr/sbin/nft", "list", "tables"}), tables);
}

}  // namespace
