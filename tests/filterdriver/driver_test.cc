/*
 * Drives the filter Driver through its device the way the system side uses it: RawSession
 * registers a driver over a backend, opens the device to obtain shared in and out buffers, writes
 * one record at a time into the out-buffer, and parses batches of records from the in-buffer after
 * an overlapped read. Applications launched on a ScriptedNetwork connect, send and receive over
 * real loopback sockets, and the tests check which records the driver presents (connect requests,
 * data, stream ends, datagrams, closes) and how it acts on the answers written back. PipeBackend
 * stands in for the network to show that a waiting reader serves the backend and that selection
 * changes reach it in order. A write completes with zero bytes when the driver refuses a record,
 * and most tests rely on that count as the verdict.
 */
#include "filterdriver/driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/protocol.h"
#include "filterdriver/wire.h"
#include "platform/device.h"
#include "platform/sync.h"
#include "tests/support/case_name.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/udp_socket.h"

namespace filterdriver {
namespace {

using testing_support::SocketAddress;

// The scripted application's process id and image path, which the driver reports in connect and
// UDP records and answers for in the image-path query.
constexpr uint32_t kAppPid = 4242;
constexpr char kAppImage[] = "/usr/bin/curl";
// The drivers of these tests queue less than the default, so that filling the queue is quick.
constexpr size_t kSmallQueue = 4 << 20;

// One record parsed from the in-buffer: the header's code and id, then exactly the payload bytes
// that the header's length covers.
struct Record {
  uint32_t code;
  uint64_t id;
  std::vector<uint8_t> payload;
};

// Views a storage as the generic sockaddr the socket-style calls take.
const sockaddr* Sa(const sockaddr_storage& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

// Reads the address family as a little-endian 16-bit value from the slot's first two bytes; bytes
// {0x02, 0x00} give 2.
uint16_t WireFamily(const uint8_t* slot) {
  return static_cast<uint16_t>(slot[0] | (slot[1] << 8));
}

// Encodes an address into a slot of kAddressSlotSize bytes; comparing two such vectors compares
// the encodings byte for byte.
std::vector<uint8_t> WireSlot(const sockaddr_storage& addr) {
  std::vector<uint8_t> slot(nfapi::kAddressSlotSize);
  EXPECT_TRUE(ToWireAddress(Sa(addr), slot.data()));
  return slot;
}

// memcpy into a local T avoids reading the struct straight out of a byte vector that may not be
// aligned for it.
template <typename T>
T As(const std::vector<uint8_t>& bytes) {
  T value;
  EXPECT_GE(bytes.size(), sizeof(T));
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Datagram records carry the remote's address slot first, zero padding up to
// kUdpDatagramHeaderSize, and then the data; DatagramPayload(remote, "ping") is that header
// followed by four bytes.
std::vector<uint8_t> DatagramPayload(const sockaddr_storage& remote, const std::string& data) {
  std::vector<uint8_t> payload = WireSlot(remote);
  payload.resize(nfapi::kUdpDatagramHeaderSize, 0);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

// The system's side of the device, played with raw records: opens the device, takes the shared
// buffers, reads records and writes one record at a time.
class RawSession {
 public:
  // Delegates to the backend-taking constructor, handing it a backend of the scripted network.
  RawSession(ScriptedNetwork& network, size_t max_queued_bytes)
      : RawSession(network.MakeBackend(), max_queued_bytes) {}
  // Each session takes a fresh device name from a counter shared by all sessions, so sessions in
  // one binary never register the same name.
  RawSession(std::unique_ptr<Backend> backend, size_t max_queued_bytes)
      : name_("Duradi" + std::to_string(next_name_++)),
        driver_(std::make_shared<Driver>(std::move(backend), max_queued_bytes)) {
    // Registration has to come first: Open finds the driver through this name.
    EXPECT_TRUE(platform::RegisterDevice(name_, driver_));
    Open();
  }
  // The handle is closed before the name is unregistered, so it is released while the device still
  // exists.
  ~RawSession() {
    Close();
    platform::UnregisterDevice(name_);
  }

  void Open() {
    // The registered name is opened behind a device-path prefix; a null handle ends the test at
    // the ASSERT.
    device_ = platform::OpenDevice(("\\\\.\\" + name_).c_str());
    ASSERT_NE(device_, nullptr);
    uint32_t bytes = 0;
    // kIoctlOpen fills buffers_ with the addresses and sizes of the shared buffers, and the byte
    // count must cover the whole struct or the session is unusable.
    ASSERT_TRUE(platform::DeviceControl(device_, nfapi::kIoctlOpen, nullptr, 0, &buffers_,
                                        sizeof(buffers_), &bytes, nullptr));
    ASSERT_EQ(bytes, sizeof(buffers_));
  }
  // Dropping records already parsed means a reopened session starts with nothing left over from
  // the previous one.
  void Close() {
    if (device_) platform::CloseDevice(device_);
    device_ = nullptr;
    waiting_.clear();
  }

  Driver& driver() { return *driver_; }
  platform::DeviceHandle* device() { return device_; }
  const nfapi::SharedBuffers& buffers() const { return buffers_; }

  // The byte count the driver completes a write of `size` bytes with; the record must already
  // be in the out-buffer.
  uint64_t WriteSize(uint64_t size) {
    uint32_t bytes = 0;
    EXPECT_TRUE(platform::WriteDevice(device_, &size, sizeof(size), &bytes, nullptr));
    return bytes;
  }
  // Each record is copied to the start of the out-buffer, overwriting the previous one, so one
  // record is written per call.
  uint64_t Write(uint32_t code, uint64_t id, const std::vector<uint8_t>& payload = {}) {
    const std::vector<uint8_t> record = MakeRecord(code, id, payload.data(), payload.size());
    std::memcpy(reinterpret_cast<void*>(buffers_.out_buffer), record.data(), record.size());
    return WriteSize(record.size());
  }

  // The next record from the driver, or nothing within `timeout_ms`.
  std::optional<Record> Next(int timeout_ms = 5000) {
    // A new batch is read only when none is buffered, so the records of one read are handed out in
    // order before the device is read again.
    if (waiting_.empty()) ReadBatch(timeout_ms);
    if (waiting_.empty()) return std::nullopt;
    Record record = std::move(waiting_.front());
    waiting_.pop_front();
    return record;
  }
  // On a timeout this returns a record with code ~0u, so callers can carry on after the reported
  // failure without unwrapping an optional.
  Record Expect(uint32_t code) {
    std::optional<Record> record = Next();
    EXPECT_TRUE(record.has_value()) << "no record, expected code " << code;
    if (!record) return Record{~0u, 0, {}};
    EXPECT_EQ(record->code, code);
    return *record;
  }

  // Builds a FilterRule with only protocol, direction and flags set and sends it as an add-rule
  // record; the returned byte count is non-zero when the driver accepted the rule, and at_head
  // chooses the head or tail code.
  uint64_t AddRule(int protocol, uint32_t flags, bool at_head = false) {
    nfapi::FilterRule rule{};
    rule.protocol = protocol;
    rule.direction = 2;
    rule.filteringFlag = flags;
    std::vector<uint8_t> payload(sizeof(rule));
    std::memcpy(payload.data(), &rule, sizeof(rule));
    return Write(at_head ? nfapi::kAddRuleHead : nfapi::kAddRuleTail, 0, payload);
  }

 private:
  // Reads an 8-byte count through an overlapped read; the driver places records back to back in
  // the in-buffer and the count is their total size in bytes.
  void ReadBatch(int timeout_ms) {
    platform::Event done(platform::Event::Reset::kManual, false);
    platform::Overlapped overlapped;
    overlapped.event = &done;
    uint64_t count = 0;
    uint32_t bytes = 0;
    // A read that completes at once has already set `count`; otherwise the read is pending and its
    // completion is waited for on `done`.
    if (!platform::ReadDevice(device_, &count, sizeof(count), &bytes, &overlapped)) {
      ASSERT_EQ(platform::LastError(), platform::kErrorIoPending);
      // On a timeout the read is cancelled and its completion waited for (the last argument is
      // true), so it cannot finish into `count` after this frame has returned.
      if (done.Wait(static_cast<uint32_t>(timeout_ms)) != platform::kWaitObject0) {
        platform::CancelIo(device_);
        uint64_t ignored = 0;
        platform::OverlappedResult(device_, &overlapped, &ignored, true);
        return;
      }
      uint64_t completed = 0;
      ASSERT_TRUE(platform::OverlappedResult(device_, &overlapped, &completed, false));
      // A completed read must have delivered the full 8-byte count, or `count` holds stale bytes.
      ASSERT_EQ(completed, sizeof(count));
    }
    // Bounding the count by in_size keeps the parse inside the shared buffer.
    ASSERT_LE(count, buffers_.in_size);
    const auto* in = reinterpret_cast<const uint8_t*>(buffers_.in_buffer);
    size_t offset = 0;
    // Walks header-then-payload records: a count of 40 holding a 16-byte header with length 8, its
    // 8 bytes, and a second 16-byte header with length 0 yields two records.
    while (offset + sizeof(nfapi::RecordHeader) <= count) {
      nfapi::RecordHeader header;
      std::memcpy(&header, in + offset, sizeof(header));
      offset += sizeof(header);
      // A length running past the count means a malformed batch; the ASSERT stops before any bytes
      // are copied.
      ASSERT_LE(offset + header.length, count);
      waiting_.push_back(
          Record{header.code, header.id, {in + offset, in + offset + header.length}});
      offset += header.length;
    }
    // Trailing bytes shorter than a header would end the loop early, so equality demands the batch
    // end exactly on a record boundary.
    ASSERT_EQ(offset, count);
  }

  // Shared by every session; atomic so sessions constructed on different threads still get
  // distinct names.
  static inline std::atomic<int> next_name_{0};
  std::string name_;
  std::shared_ptr<Driver> driver_;
  platform::DeviceHandle* device_ = nullptr;
  nfapi::SharedBuffers buffers_{};
  std::deque<Record> waiting_;
};

// Where the connections that reach a loopback listener come from.
class Listener {
 public:
  // peer_ accepts on a loopback address of the given family and calls Serve for each connection;
  // it is declared after peer_port_, so the atomic exists before any Serve runs.
  explicit Listener(int family)
      : peer_([this](int fd) { Serve(fd); },
              family == AF_INET6 ? testing_support::Loopback6() : testing_support::Loopback4()) {}

  const sockaddr_storage& address() const { return peer_.address(); }
  // The peer port (host order) of the first accepted connection, 0 when none came within 5 s.
  uint16_t WaitPeerPort() {
    for (int i = 0; i < 500 && peer_port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peer_port_;
  }
  int accepted() const { return peer_.accepted(); }

 private:
  // The peer's port is the connecting socket's own local port as the destination sees it, which
  // lets tests check which socket arrived; the connection is then echoed.
  void Serve(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
    peer_port_ = testing_support::PortOf(peer);
    testing_support::Echo(fd);
  }

  std::atomic<uint16_t> peer_port_{0};
  testing_support::TcpPeer peer_;
};

// Members are built in declaration order: the network first, then a session whose driver uses a
// backend of that network, then the application launched on it.
class DriverTest : public testing::Test {
 protected:
  ScriptedNetwork network_;
  RawSession session_{network_, kSmallQueue};
  ScriptedApp app_ = network_.Launch(kAppPid, kAppImage);
};

// An application's connect on a thread of its own: it waits for the driver's answer.
class Connecting {
 public:
  // The connect runs on its own thread because it blocks until the driver's answer, which the test
  // thread has to read and write; `remote` is captured by value and errno is read on the same
  // thread right after the call.
  Connecting(ScriptedApp& app, const sockaddr_storage& remote)
      : thread_([this, &app, remote] {
          fd_ = app.Connect(Sa(remote));
          error_ = errno;
        }) {}
  // Joins before closing, since fd_ is written by the thread.
  ~Connecting() {
    Join();
    if (fd_ >= 0) close(fd_);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // fd() and error() join first, so they block until the connect returns and then read values the
  // thread has finished writing.
  int fd() {
    Join();
    return fd_;
  }
  int error() {
    Join();
    return error_;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::thread thread_;
};

// A backend whose traffic arrives on a pipe: each byte written is a new connection to present.
class PipeBackend : public Backend {
 public:
  // Lives outside the backend so the test can inspect it after the driver has taken the backend;
  // the flags read across threads are atomics.
  struct Seen {
    std::atomic<bool> reader_waiting{false};
    std::atomic<int> served{0};
    std::thread::id served_on;
    std::vector<Selection::Update> updates;  // what Select was told
    bool compiled_at_last = false;
  };

  // The read end becomes the driver's served descriptor and Arrive writes to the other end, so
  // each byte written makes the descriptor readable.
  explicit PipeBackend(Seen& seen) : seen_(seen) { EXPECT_EQ(pipe(pipe_), 0); }
  ~PipeBackend() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }
  void Arrive() { ASSERT_EQ(write(pipe_[1], "c", 1), 1); }

  // Keeps the events sink, through which Serve reports each arriving connection.
  bool Start(BackendEvents* events, uint32_t) override {
    events_ = events;
    return true;
  }
  void Stop() override {}
  int ServedDescriptor() override { return pipe_[0]; }
  // Each byte read stands for one connection: the fixed flow for kAppPid is reported as a connect
  // request, and the serving thread's id is noted; a failed read returns without counting
  // anything.
  void Serve() override {
    char byte;
    if (read(pipe_[0], &byte, 1) != 1) return;
    ++seen_.served;
    seen_.served_on = std::this_thread::get_id();
    Flow flow{kAppPid, SocketAddress("192.0.2.2", 40000), SocketAddress("198.51.100.10", 80)};
    (void)events_->OnTcpConnectRequest(flow);
  }
  void SetReaderWaiting(bool waiting) override { seen_.reader_waiting = waiting; }
  // Keeps every update in arrival order and whether the selection's masks were compiled at the
  // most recent call.
  void Select(const Selection& selection, const Selection::Update& update) override {
    seen_.updates.push_back(update);
    seen_.compiled_at_last = selection.masks().compiled;
  }
  // The remaining overrides do nothing or refuse, since these tests only use serving and
  // selection.
  void CompleteConnect(uint64_t, bool, const sockaddr*, bool) override {}
  void CloseTcp(uint64_t) override {}
  bool InjectTcp(uint64_t, bool, const uint8_t*, size_t) override { return false; }
  void PauseTcp(uint64_t, bool) override {}
  bool InjectUdpSend(uint64_t, const sockaddr*, const uint8_t*, size_t) override { return false; }
  bool InjectUdpReceive(uint64_t, const sockaddr*, const uint8_t*, size_t) override {
    return false;
  }
  std::optional<std::string> ImagePath(uint32_t) override { return std::nullopt; }

 private:
  Seen& seen_;
  BackendEvents* events_ = nullptr;
  int pipe_[2] = {-1, -1};
};

// The thread that waits for the device's read serves the backend itself: the connection that
// arrives meanwhile is presented in the read it completes, on that thread, and the backend hears
// when a reader waits.
TEST(DriverServingTest, AWaitingReaderServesTheBackend) {
  PipeBackend::Seen seen;
  auto backend = std::make_unique<PipeBackend>(seen);
  PipeBackend* pipe = backend.get();
  RawSession session(std::move(backend), kSmallQueue);
  // The rule makes the served connection come out as a connect-request record, which is what
  // completes the pending read.
  ASSERT_GT(session.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);

  platform::Event done(platform::Event::Reset::kManual, false);
  platform::Overlapped overlapped;
  overlapped.event = &done;
  uint64_t count = 0;
  // An overlapped read with no record ready returns false and stays pending, so the driver now has
  // a waiting reader and should have told the backend.
  ASSERT_FALSE(platform::ReadDevice(session.device(), &count, sizeof(count), nullptr, &overlapped));
  EXPECT_TRUE(seen.reader_waiting);
  // Writing a byte makes the served descriptor readable while the read is still pending.
  pipe->Arrive();
  platform::Event* const events[] = {&done};
  // The waiting thread itself serves the backend while it waits, so the served call must have run
  // on this thread and the read completes with the request.
  ASSERT_EQ(platform::WaitServing(&overlapped, events, 5000), platform::kWaitObject0);
  EXPECT_EQ(seen.served, 1);
  EXPECT_EQ(seen.served_on, std::this_thread::get_id());
  // Once the read has completed, the backend is told no reader is waiting any more.
  EXPECT_FALSE(seen.reader_waiting);
  nfapi::RecordHeader header;
  ASSERT_GE(count, sizeof(header));
  // The read was issued directly, not through RawSession, so the header is taken straight from the
  // start of the in-buffer.
  std::memcpy(&header, reinterpret_cast<const void*>(session.buffers().in_buffer), sizeof(header));
  EXPECT_EQ(header.code, nfapi::kTcpConnectRequest);
}

// Changes of the selection reach the backend in their order; one that is not well-formed is
// refused and changes nothing.
TEST(DriverServingTest, SelectionChangesReachTheBackendInOrder) {
  PipeBackend::Seen seen;
  RawSession session(std::make_unique<PipeBackend>(seen), kSmallQueue);
  // Each change is sent as the input of a kIoctlSelection control with no output; the result says
  // whether the driver accepted it.
  const auto control = [&](const std::vector<uint8_t>& change) {
    uint32_t bytes = 0;
    return platform::DeviceControl(session.device(), nfapi::kIoctlSelection, change.data(),
                                   static_cast<uint32_t>(change.size()), nullptr, 0, &bytes,
                                   nullptr);
  };
  nfapi::SelectionChange clear{nfapi::kSelectionClear, 0, 0, 0, 0, 0};
  nfapi::SelectionChange ports{nfapi::kSelectionConnection, 2, 1, 0, 0, 0};
  std::vector<uint8_t> cleared(sizeof(clear));
  std::memcpy(cleared.data(), &clear, sizeof(clear));
  std::vector<uint8_t> port_change(sizeof(ports));
  std::memcpy(port_change.data(), &ports, sizeof(ports));
  port_change.push_back(0x02);  // port 587, network order
  port_change.push_back(0x4B);
  EXPECT_TRUE(control(cleared));
  EXPECT_TRUE(control(port_change));
  // Dropping the last byte leaves the port incomplete: the change is refused and adds no third
  // update.
  port_change.pop_back();
  EXPECT_FALSE(control(port_change));
  ASSERT_EQ(seen.updates.size(), 2u);
  // The clear reaches the backend as an update with reset set, before the port update.
  EXPECT_TRUE(seen.updates[0].reset);
  EXPECT_EQ(seen.updates[1].ports, (std::vector<uint16_t>{587}));
  // After the accepted port change the selection's masks are compiled when Select sees them.
  EXPECT_TRUE(seen.compiled_at_last);
}

TEST_F(DriverTest, SharedBuffersHoldTheLargestRecords) {
  // The largest record is a header plus a datagram header plus the largest datagram; both buffers
  // must hold one whole.
  constexpr size_t kLargest =
      sizeof(nfapi::RecordHeader) + nfapi::kUdpDatagramHeaderSize + nfapi::kUdpDatagramMax;
  EXPECT_GE(session_.buffers().out_size, kLargest);
  EXPECT_GE(session_.buffers().in_size, kLargest);
  // Separate buffers, so a record being read and one being written never share bytes.
  EXPECT_NE(session_.buffers().in_buffer, session_.buffers().out_buffer);
}

// A second driver on the same network finds its applications taken: its backend cannot start, so
// its device refuses the shared buffers and a session fails at its start instead of seeing nothing.
TEST_F(DriverTest, BackendThatCannotStartRefusesTheSession) {
  // Registered under a fixed name of its own, beside the fixture's session that already holds the
  // network's applications.
  const std::string name = "DuradiNoBackend";
  ASSERT_TRUE(platform::RegisterDevice(name, std::make_shared<Driver>(network_.MakeBackend())));
  platform::DeviceHandle* device = platform::OpenDevice(("\\\\.\\" + name).c_str());
  ASSERT_NE(device, nullptr);
  nfapi::SharedBuffers buffers{};
  uint32_t bytes = 0;
  EXPECT_FALSE(platform::DeviceControl(device, nfapi::kIoctlOpen, nullptr, 0, &buffers,
                                       sizeof(buffers), &bytes, nullptr));
  // The refusal comes back as access denied, so the system can tell a backend that did not start
  // from other failures.
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
  platform::CloseDevice(device);
  platform::UnregisterDevice(name);
}

// The three answers the system can give a connect request: pass it on as asked, point it at
// another address, or refuse it.
enum class Answer { kUnchanged, kReAimed, kRefused };

struct ConnectCase {
  std::string name;
  int family;
  Answer answer;
};

// Combines the fixture's session and application with one ConnectCase per instance.
class ConnectAnswerTest : public DriverTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectAnswerTest, ConnectionGoesWhereTheAnswerSays) {
  const ConnectCase& c = GetParam();
  Listener destination(c.family);
  Listener elsewhere(c.family);
  // Without this rule the connect would not be presented at all.
  ASSERT_NE(session_.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);

  // The connect now blocks on its own thread until the reply written below.
  Connecting connecting(app_, destination.address());
  const Record request = session_.Expect(nfapi::kTcpConnectRequest);
  ASSERT_EQ(request.payload.size(), sizeof(nfapi::TcpConnInfo));
  auto info = As<nfapi::TcpConnInfo>(request.payload);
  const uint16_t wire = c.family == AF_INET6 ? nfapi::kWireFamilyIpv6 : nfapi::kWireFamilyIpv4;
  EXPECT_NE(request.id, 0u);
  EXPECT_EQ(info.filteringFlag, nfapi::NF_INDICATE_CONNECT_REQUESTS);
  EXPECT_EQ(info.processId, kAppPid);
  EXPECT_EQ(WireFamily(info.localAddress), wire);
  EXPECT_EQ(WireFamily(info.remoteAddress), wire);
  EXPECT_EQ(std::vector<uint8_t>(info.remoteAddress, info.remoteAddress + 28),
            WireSlot(destination.address()));
  const std::optional<sockaddr_storage> local = FromWireAddress(info.localAddress);
  ASSERT_TRUE(local.has_value());
  // The application's socket already has a local port when the request is presented; the
  // destination is later expected to see that same port.
  const uint16_t local_port = testing_support::PortOf(*local);
  EXPECT_NE(local_port, 0);

  // The reply is the request's own info, changed only as the answer needs.
  switch (c.answer) {
    case Answer::kUnchanged:
      break;
    case Answer::kReAimed:
      // Re-aiming overwrites the remote slot with the other listener's encoded address.
      std::memcpy(info.remoteAddress, WireSlot(elsewhere.address()).data(), 28);
      break;
    case Answer::kRefused:
      // Refusing adds NF_BLOCK to the flags the request came with.
      info.filteringFlag |= nfapi::NF_BLOCK;
      break;
  }
  std::vector<uint8_t> reply(sizeof(info));
  std::memcpy(reply.data(), &info, sizeof(info));
  // The reply goes back under the request's id, which is how the driver finds the waiting connect.
  EXPECT_NE(session_.Write(nfapi::kTcpConnectRequest, request.id, reply), 0u);

  // A refused connect fails with ECONNREFUSED and the destination never accepts anything.
  if (c.answer == Answer::kRefused) {
    EXPECT_EQ(connecting.fd(), -1);
    EXPECT_EQ(connecting.error(), ECONNREFUSED);
    EXPECT_EQ(destination.accepted(), 0);
    return;
  }
  ASSERT_GE(connecting.fd(), 0) << strerror(connecting.error());
  // The listener that must have been reached: the other one when re-aimed, the original otherwise.
  Listener& reached = c.answer == Answer::kReAimed ? elsewhere : destination;
  // Same local port in both outcomes, so it is the application's own socket that arrived, not a
  // new connection made on its behalf.
  EXPECT_EQ(reached.WaitPeerPort(), local_port);
  // The echo round trip shows the connection carries data end to end.
  ASSERT_TRUE(testing_support::SendAll(connecting.fd(), "hello", 5));
  char echoed[5];
  ASSERT_TRUE(testing_support::RecvExactly(connecting.fd(), echoed, 5));
  EXPECT_EQ(std::string(echoed, 5), "hello");
  // Connections that are not kept are not the driver's to present again.
  EXPECT_FALSE(session_.Next(100).has_value());
}

INSTANTIATE_TEST_SUITE_P(Answers, ConnectAnswerTest,
                         testing::Values(ConnectCase{"UnchangedIpv4", AF_INET, Answer::kUnchanged},
                                         ConnectCase{"UnchangedIpv6", AF_INET6, Answer::kUnchanged},
                                         ConnectCase{"ReAimedIpv4", AF_INET, Answer::kReAimed},
                                         ConnectCase{"ReAimedIpv6", AF_INET6, Answer::kReAimed},
                                         ConnectCase{"RefusedIpv4", AF_INET, Answer::kRefused},
                                         ConnectCase{"RefusedIpv6", AF_INET6, Answer::kRefused}),
                         testing_support::CaseName());

// Turns text into bytes for comparison with record payloads.
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The system keeps a connection: its bytes pass through records both ways.
class KeptConnectionTest : public DriverTest {
 protected:
  // Answers the connect request with NF_FILTER added, so the driver keeps the connection, reports
  // it as connected, and from then on presents its traffic as records.
  void SetUp() override {
    ASSERT_NE(session_.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);
    connecting_ = std::make_unique<Connecting>(app_, destination_.address());
    const Record request = session_.Expect(nfapi::kTcpConnectRequest);
    id_ = request.id;
    auto info = As<nfapi::TcpConnInfo>(request.payload);
    // value_or leaves a zeroed address instead of throwing when the local slot does not decode;
    // the port check then fails instead.
    request_local_ = FromWireAddress(info.localAddress).value_or(sockaddr_storage{});
    info.filteringFlag |= nfapi::NF_FILTER;
    std::vector<uint8_t> reply(sizeof(info));
    std::memcpy(reply.data(), &info, sizeof(info));
    ASSERT_NE(session_.Write(nfapi::kTcpConnectRequest, id_, reply), 0u);
    // The connected record has to arrive before the application's connect returns and its
    // descriptor is taken.
    established_ = session_.Expect(nfapi::kTcpConnected);
    fd_ = connecting_->fd();
    ASSERT_GE(fd_, 0);
  }

  // The system going away ends the kept connection, so the destination sees its end.
  void TearDown() override { session_.Close(); }

  // What the application reads within `timeout_ms`: "" when nothing, "<end>" at its end.
  std::string AppReads(int timeout_ms = 5000) {
    // poll before recv keeps the call from blocking when nothing arrives; recv returning 0 at an
    // orderly end or negative on error both give "<end>".
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) <= 0) return "";
    char buffer[256];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n <= 0 ? "<end>" : std::string(buffer, static_cast<size_t>(n));
  }

  // Declared before connecting_, so the listener exists when SetUp aims the connection at it.
  Listener destination_{AF_INET};
  std::unique_ptr<Connecting> connecting_;
  uint64_t id_ = 0;
  sockaddr_storage request_local_{};
  Record established_;
  int fd_ = -1;
};

TEST_F(KeptConnectionTest, EstablishedRecordAndLocalAddress) {
  EXPECT_EQ(established_.id, id_);
  const auto info = As<nfapi::TcpConnInfo>(established_.payload);
  EXPECT_EQ(info.filteringFlag & nfapi::NF_FILTER, nfapi::NF_FILTER);
  EXPECT_EQ(info.processId, kAppPid);
  EXPECT_EQ(WireFamily(info.localAddress), nfapi::kWireFamilyIpv4);
  EXPECT_EQ(std::vector<uint8_t>(info.remoteAddress, info.remoteAddress + 28),
            WireSlot(destination_.address()));
  const uint16_t port = testing_support::PortOf(request_local_);
  EXPECT_EQ(destination_.WaitPeerPort(), port);

  // The query is a record with the connection's id and a zeroed 28-byte slot; the driver answers
  // in the same shape, so the address is read after the 16-byte header.
  std::vector<uint8_t> query = MakeRecord(0, id_, std::vector<uint8_t>(28).data(), 28);
  std::vector<uint8_t> reply(query.size());
  uint32_t bytes = 0;
  ASSERT_TRUE(platform::DeviceControl(session_.device(), nfapi::kIoctlTcpLocalAddress, query.data(),
                                      query.size(), reply.data(), reply.size(), &bytes, nullptr));
  const std::optional<sockaddr_storage> local = FromWireAddress(reply.data() + 16);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(testing_support::PortOf(*local), port);
}

TEST_F(KeptConnectionTest, BytesAndEndsPassThroughTheSystem) {
  ASSERT_TRUE(testing_support::SendAll(fd_, "hello", 5));
  // The application's send is presented as a kTcpSend record and goes no further until the system
  // writes it back.
  EXPECT_EQ(session_.Expect(nfapi::kTcpSend).payload, Bytes("hello"));
  ASSERT_NE(session_.Write(nfapi::kTcpSend, id_, Bytes("hello")), 0u);
  // The destination echoes what the system let out; it comes back as a receive record.
  EXPECT_EQ(session_.Expect(nfapi::kTcpReceive).payload, Bytes("hello"));
  // The destination's echo was presented but not injected, so the application reads nothing within
  // 50 ms.
  EXPECT_EQ(AppReads(50), "");
  // The system may change what it passes on: it injects "HELLO", not the "hello" that came back.
  ASSERT_NE(session_.Write(nfapi::kTcpReceive, id_, Bytes("HELLO")), 0u);
  EXPECT_EQ(AppReads(), "HELLO");

  // Suspended, the driver reads nothing more of the connection until resumed.
  ASSERT_NE(session_.Write(nfapi::kTcpSuspend, id_), 0u);
  ASSERT_TRUE(testing_support::SendAll(fd_, "more", 4));
  // While suspended, the application's "more" is not presented within 100 ms.
  EXPECT_FALSE(session_.Next(100).has_value());
  ASSERT_NE(session_.Write(nfapi::kTcpResume, id_), 0u);
  EXPECT_EQ(session_.Expect(nfapi::kTcpSend).payload, Bytes("more"));

  // The ends travel as empty records; when both are passed on, the connection is closed.
  ASSERT_EQ(shutdown(fd_, SHUT_WR), 0);
  // The application's shutdown appears as an empty send record.
  EXPECT_TRUE(session_.Expect(nfapi::kTcpSend).payload.empty());
  ASSERT_NE(session_.Write(nfapi::kTcpSend, id_), 0u);
  // The destination ended its side after the echo, which arrives as an empty receive record.
  EXPECT_TRUE(session_.Expect(nfapi::kTcpReceive).payload.empty());  // the echo ended too
  ASSERT_NE(session_.Write(nfapi::kTcpReceive, id_), 0u);
  EXPECT_EQ(AppReads(), "<end>");
  // With both ends passed on, the driver reports the connection closed under the same id.
  EXPECT_EQ(session_.Expect(nfapi::kTcpClosed).id, id_);
  // After the close the id is gone, so a late receive is refused.
  EXPECT_EQ(session_.Write(nfapi::kTcpReceive, id_, Bytes("late")), 0u);
}

TEST_F(KeptConnectionTest, RefusedInjectionIsInvitedAgainOnceTheApplicationReads) {
  const std::vector<uint8_t> chunk(nfapi::kTcpChunkMax, 'x');
  size_t injected = 0;
  // Nobody reads: the socket pair and the backend's buffer fill, then a write is refused.
  for (int i = 0; i < 1000; ++i) {
    // A zero count means the driver refused the chunk because nothing more fits on the
    // application's side.
    if (session_.Write(nfapi::kTcpReceive, id_, chunk) == 0) break;
    injected += chunk.size();
  }
  // If every write had been accepted, the refusal and the invitation that follows it could not be
  // observed.
  ASSERT_LT(injected, 1000 * chunk.size());
  std::vector<char> buffer(64 * 1024);
  size_t read = 0;
  // Reading everything injected frees the room the refusal was about.
  while (read < injected) {
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    read += static_cast<size_t>(n);
  }
  // Once room exists, the driver invites the system with kTcpCanReceive for that connection.
  EXPECT_EQ(session_.Expect(nfapi::kTcpCanReceive).id, id_);
  EXPECT_NE(session_.Write(nfapi::kTcpReceive, id_, chunk), 0u);
}

TEST_F(KeptConnectionTest, StalledSystemPausesTheConnectionInsteadOfGrowing) {
  // More than the driver queues for a system that does not read: the application's sends stall
  // once the queue is full, and every byte arrives, in order, once the system reads again.
  constexpr size_t kTotal = kSmallQueue * 4;
  std::atomic<size_t> progress{0};
  uint64_t sent_hash = 0;
  // SendStream sends kTotal bytes, keeps `progress` updated as it goes, and returns a hash of what
  // it sent, compared at the end with the hash of what was presented.
  std::thread sender([&] { sent_hash = testing_support::SendStream(fd_, 7, kTotal, &progress); });
  const size_t stalled_at = testing_support::WaitForStall(progress, 300, 20000);
  // Sending stalled before the end, so the driver stopped taking data instead of queueing all of
  // it.
  EXPECT_LT(stalled_at, kTotal);

  testing_support::Stream received(0);
  size_t bytes = 0;
  // Draining the records is what lets the stalled sender continue; a timeout without a record ends
  // the loop with fewer bytes.
  while (bytes < kTotal) {
    const std::optional<Record> record = session_.Next();
    if (!record) break;
    if (record->code != nfapi::kTcpSend) continue;  // the destination's own end, when it gives up
    received.Hash(record->payload.data(), record->payload.size());
    bytes += record->payload.size();
  }
  // Joined only after draining, since the sender cannot finish while its data waits to be read.
  sender.join();
  EXPECT_EQ(bytes, kTotal);
  // An equal hash over the whole stream shows every byte came through once and in order.
  EXPECT_EQ(received.hash(), sent_hash);
}

TEST_F(KeptConnectionTest, CloseRequestEndsTheApplicationsConnection) {
  uint32_t bytes = 0;
  // The close request takes the connection's id as its only input.
  ASSERT_TRUE(platform::DeviceControl(session_.device(), nfapi::kIoctlCloseTcp, &id_, sizeof(id_),
                                      nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(session_.Expect(nfapi::kTcpClosed).id, id_);
  EXPECT_EQ(AppReads(), "<end>");
}

// A kept connection whose destination refuses is reported closed under the request's id, and the
// application's connect fails with ECONNREFUSED.
TEST_F(DriverTest, KeptConnectionThatCannotConnectIsReportedClosed) {
  ASSERT_NE(session_.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);
  Connecting connecting(app_, testing_support::RefusingAddress());
  const Record request = session_.Expect(nfapi::kTcpConnectRequest);
  auto info = As<nfapi::TcpConnInfo>(request.payload);
  info.filteringFlag |= nfapi::NF_FILTER;
  std::vector<uint8_t> reply(sizeof(info));
  std::memcpy(reply.data(), &info, sizeof(info));
  ASSERT_NE(session_.Write(nfapi::kTcpConnectRequest, request.id, reply), 0u);
  EXPECT_EQ(session_.Expect(nfapi::kTcpClosed).id, request.id);
  EXPECT_EQ(connecting.error(), ECONNREFUSED);
}

TEST_F(DriverTest, PendingRequestTakesOptionsAndReportsItsLocalAddress) {
  Listener destination(AF_INET);
  ASSERT_NE(session_.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);
  Connecting connecting(app_, destination.address());
  const Record request = session_.Expect(nfapi::kTcpConnectRequest);
  const auto info = As<nfapi::TcpConnInfo>(request.payload);

  // An option record is a TcpOptionHeader, a value of the given length whose first byte is 1, and
  // padding after it.
  const auto option = [](uint32_t value_length) {
    const nfapi::TcpOptionHeader header{nfapi::kTcpOptionLevel, nfapi::kTcpOptionReserved1,
                                        nfapi::kTcpOptionReserved2, 1, value_length};
    std::vector<uint8_t> payload(sizeof(header) + value_length + nfapi::kTcpOptionPadding, 0);
    std::memcpy(payload.data(), &header, sizeof(header));
    payload[sizeof(header)] = 1;
    return payload;
  };
  // A value length of 4 is accepted for the waiting request; length 3 is refused, and so is any
  // option for an id the driver does not know.
  EXPECT_NE(session_.Write(nfapi::kTcpSetOption, request.id, option(4)), 0u);
  EXPECT_EQ(session_.Write(nfapi::kTcpSetOption, request.id, option(3)), 0u);
  EXPECT_EQ(session_.Write(nfapi::kTcpSetOption, request.id + 1000, option(4)), 0u);

  std::vector<uint8_t> query = MakeRecord(0, request.id, std::vector<uint8_t>(28).data(), 28);
  std::vector<uint8_t> reply(query.size());
  uint32_t bytes = 0;
  ASSERT_TRUE(platform::DeviceControl(session_.device(), nfapi::kIoctlTcpLocalAddress, query.data(),
                                      query.size(), reply.data(), reply.size(), &bytes, nullptr));
  // 44 bytes: the 16-byte header plus the 28-byte address slot.
  ASSERT_EQ(bytes, 44u);
  // The local address reported while the request waits is the one its connect-request record
  // carried.
  EXPECT_EQ(std::memcmp(reply.data() + 16, info.localAddress, 28), 0);

  // Closing a waiting request refuses its connection.
  const uint64_t id = request.id;
  ASSERT_TRUE(platform::DeviceControl(session_.device(), nfapi::kIoctlCloseTcp, &id, sizeof(id),
                                      nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(connecting.error(), ECONNREFUSED);
  // The closed request's id no longer exists, so a late answer to it is refused.
  EXPECT_EQ(session_.Write(nfapi::kTcpConnectRequest, request.id, request.payload), 0u);
}

TEST_F(DriverTest, ClosingTheDeviceLetsWaitingConnectionsGoUnchanged) {
  Listener destination(AF_INET);
  ASSERT_NE(session_.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);
  {
    Connecting connecting(app_, destination.address());
    session_.Expect(nfapi::kTcpConnectRequest);
    // Closing the device while a connect waits lets that connect go on unchanged to its
    // destination.
    session_.Close();
    EXPECT_GE(connecting.fd(), 0);
  }
  // A new session starts without rules.
  session_.Open();
  Connecting direct(app_, destination.address());
  EXPECT_GE(direct.fd(), 0);
  EXPECT_FALSE(session_.Next(100).has_value());
}

TEST_F(DriverTest, ClearedRulesPresentNothing) {
  Listener destination(AF_INET);
  ASSERT_NE(session_.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);
  // A clear-rules record carries id 0 and no payload.
  ASSERT_NE(session_.Write(nfapi::kClearRules, 0), 0u);
  Connecting connecting(app_, destination.address());
  EXPECT_GE(connecting.fd(), 0);
  // With no rules left, the connect succeeds directly and nothing is presented.
  EXPECT_FALSE(session_.Next(100).has_value());
}

struct UdpCase {
  std::string name;
  int family;
  std::string ip;
  std::string injected_from;
};

class UdpTest : public DriverTest, public testing::WithParamInterface<UdpCase> {};

TEST_P(UdpTest, SocketAndDatagramsBothWays) {
  const UdpCase& c = GetParam();
  // The wire value the driver should report for this case's family.
  const uint16_t wire = c.family == AF_INET6 ? nfapi::kWireFamilyIpv6 : nfapi::kWireFamilyIpv4;
  testing_support::UdpResponder echo(nullptr, c.ip);
  sockaddr_storage echo_address{};
  std::memcpy(&echo_address, echo.address(), sizeof(sockaddr_in6));
  // For UDP, NF_FILTER makes the driver present the socket and its datagrams.
  ASSERT_NE(session_.AddRule(IPPROTO_UDP, nfapi::NF_FILTER), 0u);

  std::unique_ptr<ScriptedUdp> socket = app_.OpenUdp(c.family);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(socket->SendTo(echo.address(), "ping", 4));

  // The first send makes the driver present the socket as created, ahead of the datagram itself.
  const Record created = session_.Expect(nfapi::kUdpCreated);
  ASSERT_EQ(created.payload.size(), sizeof(nfapi::UdpConnInfo));
  const auto info = As<nfapi::UdpConnInfo>(created.payload);
  EXPECT_EQ(info.processId, kAppPid);
  EXPECT_EQ(info.ipFamily, wire);

  const Record sent = session_.Expect(nfapi::kUdpSend);
  EXPECT_EQ(sent.id, created.id);
  // The presented datagram carries the echo responder's address and the data, in the
  // DatagramPayload layout.
  EXPECT_EQ(sent.payload, DatagramPayload(echo_address, "ping"));
  EXPECT_EQ(echo.answered(), 0);  // held until the system sends it

  // Injected for sending: it really leaves the socket, and the echo comes back to be presented.
  ASSERT_NE(session_.Write(nfapi::kUdpSend, created.id, sent.payload), 0u);
  const Record arrived = session_.Expect(nfapi::kUdpReceive);
  EXPECT_EQ(arrived.id, created.id);
  EXPECT_EQ(arrived.payload, DatagramPayload(echo_address, "ping"));
  // The echo is presented but not delivered, so the application receives nothing within 50 ms.
  EXPECT_FALSE(socket->RecvFrom(50).has_value());

  // Injected for receiving: the application gets it as coming from the given address.
  const sockaddr_storage from = SocketAddress(c.injected_from, 53);
  // The injected datagram names an address that is not the echo's, and the application sees it as
  // the sender.
  ASSERT_NE(session_.Write(nfapi::kUdpReceive, created.id, DatagramPayload(from, "pong")), 0u);
  const std::optional<ScriptedDatagram> got = socket->RecvFrom(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "pong");
  EXPECT_EQ(WireSlot(got->from), WireSlot(from));
  // The system hands over answers one at a time: the driver asks for the next.
  EXPECT_EQ(session_.Expect(nfapi::kUdpCanReceive).id, created.id);

  // Destroying the scripted socket closes it, which the driver reports with the same id.
  socket.reset();
  EXPECT_EQ(session_.Expect(nfapi::kUdpClosed).id, created.id);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpTest,
                         testing::Values(UdpCase{"Ipv4", AF_INET, "127.0.0.1", "192.0.2.7"},
                                         UdpCase{"Ipv6", AF_INET6, "::1", "2001:db8::7"}),
                         testing_support::CaseName());

// While the socket is suspended its second datagram is held back; resuming presents it.
TEST_F(DriverTest, SuspendedSocketHoldsItsDatagramsUntilResumed) {
  testing_support::UdpResponder echo;
  ASSERT_NE(session_.AddRule(IPPROTO_UDP, nfapi::NF_FILTER), 0u);
  std::unique_ptr<ScriptedUdp> socket = app_.OpenUdp(AF_INET);
  ASSERT_TRUE(socket->SendTo(echo.address(), "one", 3));
  const uint64_t id = session_.Expect(nfapi::kUdpCreated).id;
  session_.Expect(nfapi::kUdpSend);

  ASSERT_NE(session_.Write(nfapi::kUdpSuspend, id), 0u);
  ASSERT_TRUE(socket->SendTo(echo.address(), "two", 3));
  EXPECT_FALSE(session_.Next(100).has_value());
  ASSERT_NE(session_.Write(nfapi::kUdpResume, id), 0u);
  const Record held = session_.Expect(nfapi::kUdpSend);
  // The data is the payload's tail, after the datagram header.
  EXPECT_EQ(std::string(held.payload.end() - 3, held.payload.end()), "two");
}

// Connecting a UDP socket presents it as created and then a connect request under the same id,
// which the system answers by writing the request back.
TEST_F(DriverTest, ConnectedUdpSocketIsReportedAndAnswered) {
  testing_support::UdpResponder echo;
  ASSERT_NE(session_.AddRule(IPPROTO_UDP, nfapi::NF_FILTER), 0u);
  std::unique_ptr<ScriptedUdp> socket = app_.OpenUdp(AF_INET);
  ASSERT_TRUE(socket->Connect(echo.address()));
  const uint64_t id = session_.Expect(nfapi::kUdpCreated).id;
  const Record request = session_.Expect(nfapi::kUdpConnectRequest);
  EXPECT_EQ(request.id, id);
  ASSERT_EQ(request.payload.size(), sizeof(nfapi::UdpConnectRequest));
  EXPECT_EQ(As<nfapi::UdpConnectRequest>(request.payload).filteringFlag, nfapi::NF_FILTER);
  EXPECT_NE(session_.Write(nfapi::kUdpConnectRequest, id, request.payload), 0u);
}

// An application launched with this process's own id: its TCP connect and UDP datagrams go through
// without being presented, even with both rules set.
TEST_F(DriverTest, OpenersOwnTrafficIsNeverPresented) {
  Listener destination(AF_INET);
  testing_support::UdpResponder echo;
  ASSERT_NE(session_.AddRule(IPPROTO_TCP, nfapi::NF_INDICATE_CONNECT_REQUESTS), 0u);
  ASSERT_NE(session_.AddRule(IPPROTO_UDP, nfapi::NF_FILTER), 0u);
  ScriptedApp self = network_.Launch(platform::CurrentProcessId(), "/usr/bin/zudere-test");

  Connecting connecting(self, destination.address());
  EXPECT_GE(connecting.fd(), 0);
  std::unique_ptr<ScriptedUdp> socket = self.OpenUdp(AF_INET);
  ASSERT_TRUE(socket->SendTo(echo.address(), "mine", 4));
  const std::optional<ScriptedDatagram> back = socket->RecvFrom(5000);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->bytes.begin(), back->bytes.end()), "mine");
  socket.reset();
  EXPECT_FALSE(session_.Next(100).has_value());
}

TEST_F(DriverTest, ImagePathInDeviceForm) {
  const uint32_t pid = kAppPid;
  // Prefilled with 0xAA, so any byte written past the path shows up.
  std::vector<uint8_t> out(520, 0xAA);
  uint32_t bytes = 0;
  ASSERT_TRUE(platform::DeviceControl(session_.device(), nfapi::kIoctlProcessImage, &pid,
                                      sizeof(pid), out.data(), out.size(), &bytes, nullptr));
  // DeviceImagePath gives the form the driver is expected to return for the application's image.
  const std::optional<std::vector<uint8_t>> expected = DeviceImagePath(kAppImage);
  ASSERT_EQ(bytes, expected->size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), *expected);
  EXPECT_EQ(out[bytes], 0xAA);  // nothing written past the text

  const uint32_t unknown = kAppPid + 1;
  // An unknown process id is refused.
  EXPECT_FALSE(platform::DeviceControl(session_.device(), nfapi::kIoctlProcessImage, &unknown,
                                       sizeof(unknown), out.data(), out.size(), &bytes, nullptr));
  // An output of 20 bytes is refused when the path needs more room than that.
  EXPECT_FALSE(platform::DeviceControl(session_.device(), nfapi::kIoctlProcessImage, &pid,
                                       sizeof(pid), out.data(), 20, &bytes, nullptr));
}

TEST_F(DriverTest, ReadyCheckAndEcho) {
  uint32_t ready = 0;
  uint32_t bytes = 0;
  ASSERT_TRUE(platform::DeviceControl(session_.device(), nfapi::kIoctlReady, nullptr, 0, &ready,
                                      sizeof(ready), &bytes, nullptr));
  // The ready answer is a 4-byte value, non-zero once the session is open.
  EXPECT_EQ(bytes, 4u);
  EXPECT_NE(ready, 0u);

  // SendEcho queues an echo record and returns its non-zero id, which the system answers by
  // writing a record with the same id.
  const uint64_t id = session_.driver().SendEcho();
  ASSERT_NE(id, 0u);
  const Record echo = session_.Expect(nfapi::kEcho);
  EXPECT_EQ(echo.id, id);
  EXPECT_TRUE(echo.payload.empty());
  EXPECT_NE(session_.Write(nfapi::kEcho, id), 0u);
  EXPECT_EQ(session_.Write(nfapi::kEcho, id), 0u);  // answered once only
  EXPECT_EQ(session_.driver().echoes_answered(), 1u);
}

struct RefusedCase {
  std::string name;
  uint32_t code;
  uint64_t id;
  std::vector<uint8_t> payload;
};

class RefusedRecordTest : public DriverTest, public testing::WithParamInterface<RefusedCase> {};

// Every refused record completes its write with zero bytes.
TEST_P(RefusedRecordTest, CompletesWithZero) {
  const RefusedCase& c = GetParam();
  EXPECT_EQ(session_.Write(c.code, c.id, c.payload), 0u);
}

// Each case breaks one rule: a payload of the wrong size, a payload where none is allowed, an id
// the driver never presented, a datagram too short to hold its address, or a code the driver does
// not know.
INSTANTIATE_TEST_SUITE_P(
    Records, RefusedRecordTest,
    testing::Values(
        RefusedCase{"ShortRule", nfapi::kAddRuleTail, 0, std::vector<uint8_t>(82)},
        RefusedCase{"ClearWithPayload", nfapi::kClearRules, 0, std::vector<uint8_t>(1)},
        RefusedCase{"AnswerForUnknownId", nfapi::kTcpConnectRequest, 77,
                    std::vector<uint8_t>(sizeof(nfapi::TcpConnInfo))},
        RefusedCase{"DatagramForUnknownId", nfapi::kUdpSend, 77,
                    DatagramPayload(SocketAddress("127.0.0.1", 9), "x")},
        RefusedCase{"DatagramWithoutAddress", nfapi::kUdpSend, 77, std::vector<uint8_t>(35)},
        RefusedCase{"SuspendUnknownUdp", nfapi::kUdpSuspend, 77, {}},
        RefusedCase{"SuspendUnknownTcp", nfapi::kTcpSuspend, 77, {}},
        RefusedCase{"TcpDataNeverPresented", nfapi::kTcpSend, 77, std::vector<uint8_t>(10)},
        RefusedCase{"EchoNeverSent", nfapi::kEcho, 77, {}}, RefusedCase{"UnknownCode", 99, 0, {}}),
    testing_support::CaseName());

TEST_F(DriverTest, WriteSizesOutsideTheRecordAreRefused) {
  const std::vector<uint8_t> record = MakeRecord(nfapi::kClearRules, 0, nullptr, 0);
  // Only the 16 header bytes are placed, so the record is complete at size 16.
  std::memcpy(reinterpret_cast<void*>(session_.buffers().out_buffer), record.data(), 16);
  // A write size equal to the record's size is accepted.
  EXPECT_NE(session_.WriteSize(16), 0u);
  EXPECT_EQ(session_.WriteSize(17), 0u);  // more bytes than the header says
  // Fewer bytes than the header are refused, and so is a size beyond the out-buffer.
  EXPECT_EQ(session_.WriteSize(15), 0u);
  EXPECT_EQ(session_.WriteSize(session_.buffers().out_size + 1), 0u);
}

TEST_F(DriverTest, DatagramInjectionLargerThanTheLimitIsRefused) {
  std::unique_ptr<ScriptedUdp> socket = app_.OpenUdp(AF_INET);
  testing_support::UdpResponder echo;
  ASSERT_NE(session_.AddRule(IPPROTO_UDP, nfapi::NF_FILTER), 0u);
  ASSERT_TRUE(socket->SendTo(echo.address(), "x", 1));
  const uint64_t id = session_.Expect(nfapi::kUdpCreated).id;
  session_.Expect(nfapi::kUdpSend);
  const sockaddr_storage from = SocketAddress("192.0.2.1", 53);
  // A datagram of exactly kUdpDatagramMax bytes is accepted for injection, while one byte more is
  // refused.
  EXPECT_NE(session_.Write(nfapi::kUdpReceive, id,
                           DatagramPayload(from, std::string(nfapi::kUdpDatagramMax, 'a'))),
            0u);
  EXPECT_EQ(session_.Write(nfapi::kUdpReceive, id,
                           DatagramPayload(from, std::string(nfapi::kUdpDatagramMax + 1, 'a'))),
            0u);
  // Only the accepted datagram reaches the application, so the one received has the largest
  // allowed size.
  const std::optional<ScriptedDatagram> got = socket->RecvFrom(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes.size(), nfapi::kUdpDatagramMax);
}

}  // namespace
}  // namespace filterdriver
