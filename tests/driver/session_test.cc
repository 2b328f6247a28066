// The driver session against a fake device that plays the driver: lifecycle, records both ways,
// the handlers they reach, back-pressure, idle closing and throttling.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/auto_lock.h"
#include "driver/nfapi.h"
#include "driver/session.h"
#include "platform/device.h"
#include "platform/sync.h"
#include "tests/driver/fake/fake_driver.h"
#include "tests/driver/fake/handler_recorder.h"
#include "tests/support/case_name.h"

namespace {

using namespace std::chrono_literals;
using nfapi::ENDPOINT_ID;
using testing_support::AppendRecord;
using testing_support::FakeDriver;
using testing_support::HandlerRecorder;
using testing_support::WireAddress;
using testing_support::WireRecord;

constexpr char kDriverName[] = "sessiontest";
constexpr char kDeviceName[] = "Duradisessiontest";
constexpr ENDPOINT_ID kSentinelId = 0xFFFF;  // an endpoint of Settle's own
// The threads that say they start and stop: the session's and the injection worker.
constexpr size_t kWorkers = nfapi::kSessionThreads + nfapi::kInjectionWorkers;

HandlerRecorder& Recorder() {
  return HandlerRecorder::Get();
}

uint16_t FamilyAt(const uint8_t* at) {
  uint16_t family;
  std::memcpy(&family, at, sizeof(family));
  return family;
}

std::vector<uint8_t> TcpInfo(uint16_t wire_family, uint32_t flags) {
  nfapi::TcpConnInfo info{};
  info.filteringFlag = flags;
  info.processId = 4242;
  info.reserved[1] = 0x5A;
  std::vector<uint8_t> local = WireAddress(wire_family, 40000, 1);
  std::vector<uint8_t> remote = WireAddress(wire_family, 443, 2);
  std::memcpy(info.localAddress, local.data(), local.size());
  std::memcpy(info.remoteAddress, remote.data(), remote.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  return std::vector<uint8_t>(bytes, bytes + sizeof(info));
}

std::vector<uint8_t> UdpInfo(uint16_t wire_family) {
  nfapi::UdpConnInfo info{};
  info.processId = 77;
  info.ipFamily = wire_family;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  return std::vector<uint8_t>(bytes, bytes + sizeof(info));
}

// A datagram payload of codes 10 and 11: remote address, empty options, data.
std::vector<uint8_t> DatagramPayload(uint16_t wire_family, size_t data_length) {
  std::vector<uint8_t> payload = WireAddress(wire_family, 53, 9);
  payload.resize(nfapi::kUdpDatagramHeaderSize + data_length, 0x61);
  std::memset(payload.data() + nfapi::kAddressSlotSize, 0, sizeof(nfapi::UdpOptions));
  return payload;
}

std::vector<uint8_t> Record(uint32_t code, ENDPOINT_ID id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> buffer;
  AppendRecord(buffer, code, id, payload.data(), payload.size());
  return buffer;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<WireRecord> WithCode(const std::vector<WireRecord>& records, uint32_t code) {
  std::vector<WireRecord> found;
  for (const auto& record : records) {
    if (record.code == code) found.push_back(record);
  }
  return found;
}

class DriverTest : public testing::Test {
 protected:
  void TearDown() override {
    nfapi::stopSession();
    platform::UnregisterDevice(kDeviceName);
    platform::SetTickSourceForTesting(nullptr);
    Recorder().Reset();
  }

  void Register(size_t in_size = 1 << 20, size_t out_size = 256 * 1024) {
    driver_ = std::make_shared<FakeDriver>(in_size, out_size);
    ASSERT_TRUE(platform::RegisterDevice(kDeviceName, driver_));
  }

  void Start(size_t in_size = 1 << 20, size_t out_size = 256 * 1024) {
    Register(in_size, out_size);
    ASSERT_EQ(nfapi::startSession(kDriverName, Recorder().table()), nfapi::SUCCESS);
  }

  // Delivers `records` and waits until the I/O thread has handled them (its next read).
  void Deliver(const std::vector<uint8_t>& records, int64_t valid = -1) {
    ASSERT_TRUE(driver_->Deliver(records, valid));
    ASSERT_TRUE(driver_->ReadPending(10s));
  }

  // Waits until the workers have handled every record delivered so far and what handling them
  // queued: each queue has one worker that takes endpoints in arrival order, so a record of an
  // endpoint of its own, delivered last, is handled after all of them. The handlers' queue goes
  // first, as its jobs may still queue writes to the driver.
  // The sentinel's jobs are waited out too: a job still ending would take the next record's job
  // from the thread that read it.
  void Settle() {
    Deliver(Record(nfapi::kUdpCreated, kSentinelId, UdpInfo(nfapi::kWireFamilyIpv4)));
    ASSERT_TRUE(Recorder().WaitForCall("onUdpOpened", kSentinelId));
    Deliver(Record(nfapi::kEcho, kSentinelId, {}));
    ASSERT_TRUE(driver_->WaitWritten(nfapi::kEcho, kSentinelId));
    nfapi::Session& session = nfapi::TheSession();
    while (session.dispatch.Busy(nfapi::kUdpEndpoint, kSentinelId) ||
           session.injection.Busy(nfapi::kTcpEndpoint, kSentinelId)) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // A TCP endpoint known to the session, established and kept in user mode.
  void Establish(ENDPOINT_ID id, uint32_t flags = nfapi::NF_FILTER) {
    Deliver(Record(nfapi::kTcpConnected, id, TcpInfo(nfapi::kWireFamilyIpv4, flags)));
  }

  std::shared_ptr<FakeDriver> driver_;
};

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(DriverTest, StartTwiceOpensTheDeviceOnce) {
  Start();
  EXPECT_EQ(nfapi::startSession(kDriverName, Recorder().table()), nfapi::SUCCESS);
  EXPECT_EQ(driver_->opens(), 1);
  // The session's threads and the injection worker report themselves.
  EXPECT_TRUE(Recorder().WaitFor("onWorkerStart", kWorkers));
}

TEST_F(DriverTest, StopWithoutSessionClosesNothing) {
  Register();
  nfapi::stopSession();
  EXPECT_EQ(driver_->opens(), 0);
  EXPECT_EQ(driver_->closes(), 0);
  EXPECT_EQ(nfapi::clearFilterRules(), nfapi::NOT_INITIALIZED);
}

// Each worker, every thread that may run a handler among them, says it started once and it
// stopped once; handlers run on no other thread.
TEST_F(DriverTest, StopEndsEveryWorkerAndAllowsANewStart) {
  Start();
  Establish(5);
  Settle();
  nfapi::stopSession();
  std::set<std::thread::id> started;
  std::set<std::thread::id> stopped;
  std::set<std::thread::id> handling;
  for (const auto& call : Recorder().Calls()) {
    if (call.slot == "onWorkerStart") {
      EXPECT_TRUE(started.insert(call.thread).second) << "a second start of one worker";
    } else if (call.slot == "onWorkerStop") {
      EXPECT_TRUE(stopped.insert(call.thread).second) << "a second stop of one worker";
    } else {
      handling.insert(call.thread);
    }
  }
  EXPECT_EQ(started.size(), kWorkers);
  EXPECT_EQ(stopped, started);
  for (const auto& thread : handling) {
    EXPECT_TRUE(started.count(thread));
  }
  EXPECT_EQ(driver_->closes(), 1);
  EXPECT_EQ(nfapi::injectTcpSend(5, "x", 1), nfapi::NOT_INITIALIZED);

  ASSERT_EQ(nfapi::startSession(kDriverName, Recorder().table()), nfapi::SUCCESS);
  // The endpoint went with the old session.
  EXPECT_EQ(nfapi::injectTcpSend(5, "x", 1), nfapi::INVALID_ENDPOINT_ID);
}

struct FailedStartCase {
  std::string name;
  bool registered;
  uint64_t open_reply_bytes;
};

class FailedStartTest : public DriverTest, public testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartTest, LeavesNoThreadNoTableAndNoDevice) {
  if (GetParam().registered) {
    Register();
    driver_->SetOpenReplyBytes(GetParam().open_reply_bytes);
  }
  EXPECT_EQ(nfapi::startSession(kDriverName, Recorder().table()), nfapi::FAIL);
  nfapi::Session& session = nfapi::TheSession();
  {
    nfapi::AutoLock guard(session.lock);
    EXPECT_FALSE(session.initialised);
    EXPECT_EQ(session.tcp, nullptr);
    EXPECT_EQ(session.udp, nullptr);
    EXPECT_EQ(session.io_thread, nullptr);
  }
  EXPECT_EQ(Recorder().Count("onWorkerStart"), 0u);
  if (driver_) {
    EXPECT_EQ(driver_->opens(), driver_->closes());
  }
  EXPECT_EQ(nfapi::clearFilterRules(), nfapi::NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStartTest,
                         testing::Values(FailedStartCase{"NoDevice", false, 32},
                                         FailedStartCase{"OpenReplyShort", true, 31},
                                         FailedStartCase{"OpenReplyNothing", true, 0}),
                         testing_support::CaseName());

TEST_F(DriverTest, IncompleteHandlerTableIsRefused) {
  Register();
  nfapi::EventHandlers handlers = *Recorder().table();
  handlers.onUdpSendDrained = nullptr;
  EXPECT_EQ(nfapi::startSession(kDriverName, &handlers), nfapi::FAIL);
  EXPECT_EQ(driver_->opens(), 0);
}

// ---------------------------------------------------------------------------------------------
// Writing records

TEST_F(DriverTest, RecordLargerThanOutBufferIsRefusedBeforeWriting) {
  // Room for a header and 82 bytes: one byte short of a rule.
  Start(1 << 20, sizeof(nfapi::RecordHeader) + sizeof(nfapi::FilterRule) - 1);
  nfapi::FilterRule rule{};
  EXPECT_EQ(nfapi::addFilterRule(&rule, false), nfapi::IO_ERROR);
  EXPECT_TRUE(driver_->Written(0, 0ms).empty());
  EXPECT_EQ(nfapi::clearFilterRules(), nfapi::SUCCESS);
  EXPECT_EQ(driver_->Written(1).size(), 1u);
}

TEST_F(DriverTest, RefusedRecordFails) {
  Start();
  driver_->SetWriteReplyBytes(0);
  EXPECT_EQ(nfapi::clearFilterRules(), nfapi::FAIL);
}

TEST_F(DriverTest, StopEndsAWriteTheDriverNeverCompletes) {
  Start();
  driver_->SetCompleteWrites(false);
  std::atomic<int> status{1};
  std::thread writer([&status] { status = nfapi::clearFilterRules(); });
  ASSERT_TRUE(driver_->WritePending(10s));
  nfapi::stopSession();
  writer.join();
  EXPECT_EQ(status.load(), nfapi::FAIL);
}

TEST_F(DriverTest, FilterRuleTravelsWithWireFamily) {
  Start();
  nfapi::FilterRule rule{};
  rule.protocol = 17;
  rule.ipFamily = AF_INET6;
  rule.filteringFlag = nfapi::NF_FILTER;
  ASSERT_EQ(nfapi::addFilterRule(&rule, true), nfapi::SUCCESS);
  ASSERT_EQ(nfapi::addFilterRule(&rule, false), nfapi::SUCCESS);
  auto written = driver_->Written(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].code, nfapi::kAddRuleHead);
  EXPECT_EQ(written[1].code, nfapi::kAddRuleTail);
  ASSERT_EQ(written[1].payload.size(), sizeof(nfapi::FilterRule));
  EXPECT_EQ(FamilyAt(&written[1].payload[offsetof(nfapi::FilterRule, ipFamily)]),
            nfapi::kWireFamilyIpv6);
}

TEST_F(DriverTest, EmptyInjectTcpSendQueuesAnEndOfStream) {
  Start();
  Establish(9);
  ASSERT_EQ(nfapi::injectTcpSend(9, nullptr, 0), nfapi::SUCCESS);
  auto written = WithCode(driver_->Written(1), nfapi::kTcpSend);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].id, 9u);
  EXPECT_TRUE(written[0].payload.empty());
}

TEST_F(DriverTest, InjectedTcpDataIsCutIntoChunks) {
  Start();
  Establish(9);
  std::string data(nfapi::kTcpChunkMax + 100, 'd');
  ASSERT_EQ(nfapi::injectTcpReceive(9, data.data(), static_cast<int>(data.size())), nfapi::SUCCESS);
  auto written = driver_->Written(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].code, nfapi::kTcpReceive);
  EXPECT_EQ(written[0].payload.size(), nfapi::kTcpChunkMax);
  EXPECT_EQ(written[1].payload.size(), 100u);
  // Once written, the dispatch worker reports the receive side drained.
  EXPECT_TRUE(Recorder().WaitFor("onTcpReceiveDrained", 1));
}

struct OperationCase {
  std::string name;
  int option_length;
  ENDPOINT_ID id;
  nfapi::NF_STATUS expected;
};

class SetTcpOptionTest : public DriverTest, public testing::WithParamInterface<OperationCase> {};

TEST_P(SetTcpOptionTest, ChecksLengthAndEndpoint) {
  Start();
  Establish(3);
  uint8_t value[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(nfapi::setTcpOption(GetParam().id, 1, value, GetParam().option_length),
            GetParam().expected);
  auto written = WithCode(driver_->Written(0, 0ms), nfapi::kTcpSetOption);
  if (GetParam().expected != nfapi::SUCCESS) {
    EXPECT_TRUE(written.empty());
    return;
  }
  ASSERT_EQ(written.size(), 1u);
  const auto& payload = written[0].payload;
  ASSERT_EQ(payload.size(), 27u + GetParam().option_length);
  nfapi::TcpOptionHeader header;
  std::memcpy(&header, payload.data(), sizeof(header));
  EXPECT_EQ(header.level, 0x401u);
  EXPECT_EQ(header.reserved1, 0x200u);
  EXPECT_EQ(header.reserved2, 0x300u);
  EXPECT_EQ(header.optionName, 1u);
  EXPECT_EQ(header.valueLength, static_cast<uint32_t>(GetParam().option_length));
  EXPECT_EQ(payload[sizeof(header)], 1);
  EXPECT_EQ(payload.back(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetTcpOptionTest,
                         testing::Values(OperationCase{"ThreeBytes", 3, 3, nfapi::FAIL},
                                         OperationCase{"FourBytes", 4, 3, nfapi::SUCCESS},
                                         OperationCase{"UnknownId", 4, 4,
                                                       nfapi::INVALID_ENDPOINT_ID}),
                         testing_support::CaseName());

TEST_F(DriverTest, CloseTcpEndsTheSendSideAndAsksTheDriver) {
  Start();
  Establish(12);
  ASSERT_EQ(nfapi::closeTcp(12), nfapi::SUCCESS);
  EXPECT_EQ(driver_->ClosedIds(), std::vector<ENDPOINT_ID>{12});
  auto written = WithCode(driver_->Written(1), nfapi::kTcpSend);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].payload.empty());
}

TEST_F(DriverTest, InjectUdpRefusesWhatCannotBeSent) {
  Start();
  Deliver(Record(nfapi::kUdpCreated, 8, UdpInfo(nfapi::kWireFamilyIpv4)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const auto* remote = reinterpret_cast<const unsigned char*>(&address);
  std::string big(nfapi::kUdpDatagramMax + 1, 'x');
  EXPECT_EQ(nfapi::injectUdpSend(8, remote, big.data(), static_cast<int>(big.size()), nullptr),
            nfapi::FAIL);
  EXPECT_EQ(nfapi::injectUdpSend(8, nullptr, "x", 1, nullptr), nfapi::FAIL);
  EXPECT_EQ(nfapi::injectUdpSend(8, remote, nullptr, 1, nullptr), nfapi::FAIL);
  EXPECT_EQ(nfapi::injectUdpSend(99, remote, "x", 1, nullptr), nfapi::INVALID_ENDPOINT_ID);
  EXPECT_EQ(nfapi::injectUdpSend(8, remote, "x", 1, nullptr), nfapi::SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Reading records

struct ShortReadCase {
  std::string name;
  int64_t valid;  // of a 56-byte record
};

class ShortReadTest : public DriverTest, public testing::WithParamInterface<ShortReadCase> {};

TEST_P(ShortReadTest, DispatchesNothing) {
  Start();
  Deliver(Record(nfapi::kUdpCreated, 1, UdpInfo(nfapi::kWireFamilyIpv4)), GetParam().valid);
  // The next whole record is the only one handled; anything made of the short one would be
  // handled before it.
  Deliver(Record(nfapi::kUdpCreated, 2, UdpInfo(nfapi::kWireFamilyIpv4)));
  ASSERT_TRUE(Recorder().WaitForCall("onUdpOpened", 2));
  auto calls = Recorder().Calls();
  size_t opened = 0;
  for (const auto& call : calls) {
    if (call.slot == "onUdpOpened") {
      ++opened;
      EXPECT_EQ(call.id, 2u);
    }
  }
  EXPECT_EQ(opened, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortReadTest,
                         testing::Values(ShortReadCase{"NoBytes", 0},
                                         ShortReadCase{"FifteenBytes", 15},
                                         ShortReadCase{"HeaderOnly", 16},
                                         ShortReadCase{"OneBytePayloadShort", 55}),
                         testing_support::CaseName());

struct IpPacketCase {
  std::string name;
  uint32_t code;
  uint8_t option18;
  bool written_back;
};

class IpPacketTest : public DriverTest, public testing::WithParamInterface<IpPacketCase> {};

TEST_P(IpPacketTest, WrittenBackUnlessMarkedForDropping) {
  Start();
  std::vector<uint8_t> payload(nfapi::kIpPacketOptionsSize + 40);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  payload[18] = GetParam().option18;
  // The I/O thread writes the packet back before it reads again.
  Deliver(Record(GetParam().code, 0, payload));
  auto packets = WithCode(driver_->Written(0, 0ms), GetParam().code);
  if (!GetParam().written_back) {
    EXPECT_TRUE(packets.empty());
    return;
  }
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpPacketTest,
                         testing::Values(IpPacketCase{"Ipv4Kept", 28, 0x00, true},
                                         IpPacketCase{"Ipv6Kept", 29, 0x02, true},
                                         IpPacketCase{"Ipv4Dropped", 28, 0x01, false},
                                         IpPacketCase{"Ipv6Dropped", 29, 0x03, false}),
                         testing_support::CaseName());

TEST_F(DriverTest, EchoIsAnsweredWithoutPayload) {
  Start();
  Deliver(Record(nfapi::kEcho, 31, {}));
  auto echoes = WithCode(driver_->Written(1), nfapi::kEcho);
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].id, 31u);
  EXPECT_TRUE(echoes[0].payload.empty());
}

TEST_F(DriverTest, TcpDataForUnknownIdIsDropped) {
  Start();
  Deliver(Record(nfapi::kTcpReceive, 70, std::vector<uint8_t>(10, 1)));
  Establish(71);
  Deliver(Record(nfapi::kTcpReceive, 71, std::vector<uint8_t>(10, 2)));
  // Endpoint 70's data, had it been kept, would reach the handlers before endpoint 71's.
  ASSERT_TRUE(Recorder().WaitForCall("onTcpReceiveData", 71));
  EXPECT_EQ(Recorder().Count("onTcpReceiveData"), 1u);
  EXPECT_EQ(nfapi::injectTcpSend(70, "x", 1), nfapi::INVALID_ENDPOINT_ID);
}

TEST_F(DriverTest, UdpDatagramForUnknownIdCreatesEndpointWithFamilyOnly) {
  Start();
  Deliver(Record(nfapi::kUdpSend, 50, DatagramPayload(nfapi::kWireFamilyIpv6, 5)));
  ASSERT_TRUE(Recorder().WaitFor("onUdpSendData", 1));
  Deliver(Record(nfapi::kUdpClosed, 50, {}));
  ASSERT_TRUE(Recorder().WaitFor("onUdpClosed", 1));
  for (const auto& call : Recorder().Calls()) {
    if (call.slot != "onUdpClosed") continue;
    nfapi::UdpConnInfo expected{};
    expected.ipFamily = AF_INET6;
    ASSERT_EQ(call.data.size(), sizeof(expected));
    EXPECT_EQ(std::memcmp(call.data.data(), &expected, sizeof(expected)), 0);
  }
  EXPECT_EQ(Recorder().Count("onUdpOpened"), 0u);
}

// Records in memory carry the platform's families, records on the wire 2 and 23.
TEST_F(DriverTest, FamiliesAreConvertedWhereRecordsCrossTheDevice) {
  Start();
  driver_->SetLocalAddress(WireAddress(nfapi::kWireFamilyIpv6, 40000, 1));
  Deliver(Record(nfapi::kTcpConnected, 1, TcpInfo(nfapi::kWireFamilyIpv6, nfapi::NF_FILTER)));
  Deliver(Record(nfapi::kUdpReceive, 2, DatagramPayload(nfapi::kWireFamilyIpv6, 4)));
  ASSERT_TRUE(Recorder().WaitFor("onTcpEstablished", 1));
  ASSERT_TRUE(Recorder().WaitFor("onUdpReceiveData", 1));
  for (const auto& call : Recorder().Calls()) {
    if (call.slot == "onTcpEstablished") {
      EXPECT_EQ(FamilyAt(&call.data[offsetof(nfapi::TcpConnInfo, localAddress)]), AF_INET6);
      EXPECT_EQ(FamilyAt(&call.data[offsetof(nfapi::TcpConnInfo, remoteAddress)]), AF_INET6);
    }
    if (call.slot == "onUdpReceiveData") {
      EXPECT_EQ(FamilyAt(call.address.data()), AF_INET6);
      EXPECT_EQ(call.data, std::vector<uint8_t>(4, 0x61));
      ASSERT_EQ(nfapi::injectUdpReceive(2, call.address.data(), "pong", 4, nullptr),
                nfapi::SUCCESS);
    }
  }
  auto written = WithCode(driver_->Written(1), nfapi::kUdpReceive);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(FamilyAt(written[0].payload.data()), nfapi::kWireFamilyIpv6);
  EXPECT_EQ(written[0].payload.size(), nfapi::kUdpDatagramHeaderSize + 4);
}

// Datagrams towards an application reach the driver one at a time, each once the driver has said
// that the one before was delivered, and in the order each thread injected them, whichever thread
// writes them: the injecting one when nothing is in flight, else the injection worker.
TEST_F(DriverTest, DatagramsTowardsTheApplicationGoOneAtATimeInTheirOrder) {
  constexpr ENDPOINT_ID kSocket = 5;
  constexpr int kThreads = 3;
  constexpr int kEach = 40;
  Start();
  Deliver(Record(nfapi::kUdpCreated, kSocket, UdpInfo(nfapi::kWireFamilyIpv4)));
  ASSERT_TRUE(Recorder().WaitForCall("onUdpOpened", kSocket));
  const std::vector<uint8_t> from = WireAddress(nfapi::kWireFamilyIpv4, 53, 9);
  std::vector<std::thread> injectors;
  for (int t = 0; t < kThreads; ++t) {
    injectors.emplace_back([&from, t] {
      for (int n = 0; n < kEach; ++n) {
        const char data[2] = {static_cast<char>(t), static_cast<char>(n)};
        EXPECT_EQ(nfapi::injectUdpReceive(kSocket, from.data(), data, 2, nullptr), nfapi::SUCCESS);
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (size_t delivered = 0; delivered < kThreads * kEach; ++delivered) {
    auto written = WithCode(driver_->Written(delivered + 1), nfapi::kUdpReceive);
    ASSERT_EQ(written.size(), delivered + 1) << "more than one datagram in flight";
    const std::vector<uint8_t>& payload = written.back().payload;
    ASSERT_EQ(payload.size(), nfapi::kUdpDatagramHeaderSize + 2);
    const int thread = payload[nfapi::kUdpDatagramHeaderSize];
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(payload[nfapi::kUdpDatagramHeaderSize + 1], next[thread]++);
    Deliver(Record(nfapi::kUdpCanReceive, kSocket, {}));
  }
  for (auto& injector : injectors) injector.join();
  EXPECT_TRUE(Recorder().WaitForCall("onUdpReceiveDrained", kSocket));
}

// The driver may report a datagram delivered before the write that carried it has completed; the
// next datagram still goes.
TEST_F(DriverTest, ADeliveryReportedBeforeItsWriteCompletedStillBringsTheNext) {
  constexpr ENDPOINT_ID kSocket = 6;
  Start();
  Deliver(Record(nfapi::kUdpCreated, kSocket, UdpInfo(nfapi::kWireFamilyIpv4)));
  ASSERT_TRUE(Recorder().WaitForCall("onUdpOpened", kSocket));
  const std::vector<uint8_t> from = WireAddress(nfapi::kWireFamilyIpv4, 53, 9);
  auto inject = [&from](const char* data) {
    ASSERT_EQ(nfapi::injectUdpReceive(kSocket, from.data(), data, 1, nullptr), nfapi::SUCCESS);
  };
  inject("a");
  inject("b");  // waits while "a" is in flight
  driver_->SetCompleteWrites(false);
  Deliver(Record(nfapi::kUdpCanReceive, kSocket, {}));
  ASSERT_TRUE(driver_->WritePending(10s));  // "b", written by the injection worker
  Deliver(Record(nfapi::kUdpCanReceive, kSocket, {}));
  driver_->CompleteHeldWrites();
  Settle();
  inject("c");
  auto written = WithCode(driver_->Written(4), nfapi::kUdpReceive);  // and Settle's echo
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2].payload.back(), 'c');
}

// ---------------------------------------------------------------------------------------------
// Connect requests

struct ConnectCase {
  std::string name;
  uint32_t handler_flags;
  bool replied;
  bool closed;
  bool kept;
};

class ConnectRequestTest : public DriverTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectRequestTest, ReplyAndEndpointFollowTheHandlersFlags) {
  Recorder().on_connect_request = [](ENDPOINT_ID, nfapi::TcpConnInfo* info) {
    EXPECT_EQ(FamilyAt(info->remoteAddress), AF_INET);
    info->remoteAddress[7] = 99;  // re-aimed
    info->filteringFlag = GetParam().handler_flags;
  };
  Start();
  Deliver(Record(nfapi::kTcpConnectRequest, 40,
                 TcpInfo(nfapi::kWireFamilyIpv4, nfapi::NF_INDICATE_CONNECT_REQUESTS)));
  Settle();
  auto replies = WithCode(driver_->Written(0, 0ms), nfapi::kTcpConnectRequest);
  if (GetParam().replied) {
    ASSERT_EQ(replies.size(), 1u);
    const auto& payload = replies[0].payload;
    ASSERT_EQ(payload.size(), sizeof(nfapi::TcpConnInfo));
    nfapi::TcpConnInfo info;
    std::memcpy(&info, payload.data(), sizeof(info));
    EXPECT_EQ(info.filteringFlag, GetParam().handler_flags);
    EXPECT_EQ(FamilyAt(info.remoteAddress), nfapi::kWireFamilyIpv4);
    EXPECT_EQ(info.remoteAddress[7], 99);
    EXPECT_EQ(info.reserved[1], 0x5A);
  } else {
    EXPECT_TRUE(replies.empty());
  }
  EXPECT_EQ(nfapi::injectTcpSend(40, "x", 1),
            GetParam().kept ? nfapi::SUCCESS : nfapi::INVALID_ENDPOINT_ID);
  EXPECT_EQ(driver_->ClosedIds().size(), GetParam().closed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRequestTest,
    testing::Values(ConnectCase{"PassedOn", 0, true, false, false},
                    ConnectCase{"Refused", nfapi::NF_BLOCK, true, true, false},
                    ConnectCase{"KeptInUserMode", nfapi::NF_FILTER, true, false, true},
                    ConnectCase{"ReplyLater", nfapi::NF_SUSPENDED, false, false, true}),
    testing_support::CaseName());

TEST_F(DriverTest, UdpConnectRequestIsAnsweredWithTheHandlersRequest) {
  Recorder().on_udp_connect_request = [](ENDPOINT_ID, nfapi::UdpConnectRequest* request) {
    request->reserved[0] = 0x33;
  };
  Start();
  Deliver(Record(nfapi::kUdpCreated, 6, UdpInfo(nfapi::kWireFamilyIpv4)));
  Deliver(Record(nfapi::kUdpConnectRequest, 6, std::vector<uint8_t>(66, 0)));
  auto replies = WithCode(driver_->Written(1), nfapi::kUdpConnectRequest);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload.size(), 66u);
  EXPECT_EQ(replies[0].payload[4], 0x33);
}

// ---------------------------------------------------------------------------------------------
// Back-pressure: the I/O thread stops reading while more than 8000 entries wait for dispatch
// (each waiting endpoint is one order-list entry and one pending entry).

class BackPressureTest : public DriverTest, public testing::WithParamInterface<int> {};

TEST_P(BackPressureTest, ReadsOnlyWhileTheBacklogIsWithinTheLimit) {
  std::atomic<bool> open{false};
  Recorder().on_call = [&open](const testing_support::HandlerCall& call) {
    if (call.slot != "onUdpOpened" || call.id != 0) return;
    while (!open.load()) std::this_thread::sleep_for(1ms);
  };
  Start(4 << 20);
  Deliver(Record(nfapi::kUdpCreated, 0, UdpInfo(nfapi::kWireFamilyIpv4)));
  // The worker is now held in the handler of endpoint 0.
  while (nfapi::TheSession().dispatch.Size() != 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);

  const int waiting = GetParam();
  std::vector<uint8_t> records;
  std::vector<uint8_t> info = UdpInfo(nfapi::kWireFamilyIpv4);
  for (int id = 1; id <= waiting; ++id) {
    AppendRecord(records, nfapi::kUdpCreated, id, info.data(), info.size());
  }
  ASSERT_TRUE(driver_->Deliver(records));
  const bool over = 2 * waiting > 8000;
  EXPECT_EQ(driver_->ReadPending(300ms), !over);
  open = true;
  EXPECT_TRUE(driver_->ReadPending(10s));
  EXPECT_TRUE(Recorder().WaitFor("onUdpOpened", waiting + 1));
}

INSTANTIATE_TEST_SUITE_P(Waiting, BackPressureTest, testing::Values(4000, 4001));

// ---------------------------------------------------------------------------------------------
// Leader and followers: the thread that reads a record runs its job while another reads on.

// A handler that waits while `held` names its endpoint, as a slow handler would.
class HeldHandlers {
 public:
  explicit HeldHandlers(const char* slot) {
    Recorder().on_call = [this, slot](const testing_support::HandlerCall& call) {
      if (call.slot != slot) return;
      if (++running_ > 1) overlapped_ = true;
      if (held_.load() == call.id) ++holding_;
      while (held_.load() == call.id) std::this_thread::sleep_for(1ms);
      --running_;
    };
  }
  // Until a handler is held.
  bool WaitHolding() {
    for (int i = 0; i < 10000 && holding_.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    return holding_.load() > 0;
  }
  ~HeldHandlers() { Recorder().on_call = nullptr; }
  void Hold(ENDPOINT_ID id) { held_ = id; }
  void Release() { held_ = ~ENDPOINT_ID{0}; }
  bool overlapped() const { return overlapped_; }

 private:
  std::atomic<ENDPOINT_ID> held_{~ENDPOINT_ID{0}};
  std::atomic<int> running_{0};
  std::atomic<int> holding_{0};
  std::atomic<bool> overlapped_{false};
};

TEST_F(DriverTest, AJobRunsOnTheThreadThatReadItsRecordWhileAnotherReadsOn) {
  HeldHandlers handlers("onUdpOpened");
  Start();
  Settle();
  handlers.Hold(9);
  ASSERT_TRUE(driver_->Deliver(Record(nfapi::kUdpCreated, 9, UdpInfo(nfapi::kWireFamilyIpv4))));
  const std::thread::id reader = driver_->LastReader();
  ASSERT_TRUE(handlers.WaitHolding());
  // Reading goes on while the handler waits, on another thread; that thread's record waits for
  // the handler, as one handler runs at a time.
  ASSERT_TRUE(driver_->ReadPending(10s));
  ASSERT_TRUE(driver_->Deliver(Record(nfapi::kUdpCreated, 10, UdpInfo(nfapi::kWireFamilyIpv4))));
  EXPECT_NE(driver_->LastReader(), reader);
  ASSERT_TRUE(driver_->ReadPending(10s));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Recorder().WaitForCall("onUdpOpened", 10, 0ms));
  handlers.Release();
  ASSERT_TRUE(Recorder().WaitForCall("onUdpOpened", 10));
  for (const auto& call : Recorder().Calls()) {
    if (call.slot == "onUdpOpened" && call.id == 9) {
      EXPECT_EQ(call.thread, reader);
    }
  }
  EXPECT_FALSE(handlers.overlapped());
}

// Datagrams of several endpoints, a batch at a time, while handlers take long now and then: no
// two handlers ever run together and each endpoint's come in their order. Batches that come
// while handlers run are read by the other thread; one that comes when all is done is run by the
// thread that read it, which the lead has gone round to.
TEST_F(DriverTest, HandlersRunOneAtATimeInEachEndpointsOrder) {
  constexpr int kEndpoints = 4;
  constexpr int kRounds = 40;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Recorder().on_call = [&](const testing_support::HandlerCall& call) {
    if (call.slot != "onUdpSendData") return;
    if (++running > 1) overlapped = true;
    if (call.data.back() % 3 == 0) std::this_thread::sleep_for(200us);
    --running;
  };
  Start();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint8_t> batch;
    for (ENDPOINT_ID id = 1; id <= kEndpoints; ++id) {
      std::vector<uint8_t> payload = DatagramPayload(nfapi::kWireFamilyIpv4, 1);
      payload.back() = static_cast<uint8_t>(round);
      AppendRecord(batch, nfapi::kUdpSend, id, payload.data(), payload.size());
    }
    ASSERT_TRUE(driver_->Deliver(batch));
    if (round % 2 == 0) {
      ASSERT_TRUE(Recorder().WaitFor("onUdpSendData", kEndpoints * (round + 1)));
    }
  }
  ASSERT_TRUE(Recorder().WaitFor("onUdpSendData", kEndpoints * kRounds));
  Recorder().on_call = nullptr;
  EXPECT_FALSE(overlapped);
  std::vector<int> last(kEndpoints + 1, -1);
  std::set<std::thread::id> threads;
  for (const auto& call : Recorder().Calls()) {
    if (call.slot != "onUdpSendData") continue;
    EXPECT_EQ(call.data.back(), last[call.id] + 1) << "endpoint " << call.id;
    last[call.id] = call.data.back();
    threads.insert(call.thread);
  }
  EXPECT_GE(threads.size(), 2u);
}

// Where the driver serves its reads from a descriptor, the reader that runs a job leaves the lead
// to a follower that wakes only once there is something to read: none reads meanwhile, and the
// next record is still read, by the follower, while the job runs.
TEST_F(DriverTest, AFollowerTakesTheLeadWhenThereIsSomethingToRead) {
  HeldHandlers handlers("onUdpOpened");
  Register();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::mutex served_mutex;
  std::vector<std::pair<uint8_t, std::thread::id>> served;
  driver_->OfferService(pipe_fds[0], [&] {
    uint8_t id;
    if (read(pipe_fds[0], &id, 1) != 1) return;
    {
      std::lock_guard lock(served_mutex);
      served.emplace_back(id, std::this_thread::get_id());
    }
    EXPECT_TRUE(
        driver_->Deliver(Record(nfapi::kUdpCreated, id, UdpInfo(nfapi::kWireFamilyIpv4)), -1, 0ms));
  });
  ASSERT_EQ(nfapi::startSession(kDriverName, Recorder().table()), nfapi::SUCCESS);
  // Both threads settle: one leads, the other waits.
  const uint8_t settle = 8;
  ASSERT_TRUE(driver_->ReadPending(10s));
  ASSERT_EQ(write(pipe_fds[1], &settle, 1), 1);
  ASSERT_TRUE(Recorder().WaitForCall("onUdpOpened", settle));
  // Its job ends, and the thread that ran it finds the lead free and takes it again.
  std::this_thread::sleep_for(50ms);
  handlers.Hold(9);
  ASSERT_TRUE(driver_->ReadPending(10s));
  const uint8_t first = 9;
  ASSERT_EQ(write(pipe_fds[1], &first, 1), 1);
  ASSERT_TRUE(handlers.WaitHolding());
  EXPECT_FALSE(driver_->ReadPending(100ms)) << "a follower was woken with nothing to read";

  const uint8_t second = 10;
  ASSERT_EQ(write(pipe_fds[1], &second, 1), 1);
  ASSERT_TRUE(driver_->ReadPending(10s)) << "the follower did not read on";
  handlers.Release();
  ASSERT_TRUE(Recorder().WaitForCall("onUdpOpened", 10));
  {
    std::lock_guard lock(served_mutex);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_NE(served[1].second, served[2].second);
  }
  EXPECT_FALSE(handlers.overlapped());
  nfapi::stopSession();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Records of an endpoint whose job runs merge into one further job, which hands their events
// over in its own order: the data that came first (to be sent) after the data to receive.
TEST_F(DriverTest, RecordsOfAWaitingEndpointMergeIntoOneJob) {
  HeldHandlers handlers("onTcpEstablished");
  Start();
  handlers.Hold(5);
  ASSERT_TRUE(driver_->Deliver(
      Record(nfapi::kTcpConnected, 5, TcpInfo(nfapi::kWireFamilyIpv4, nfapi::NF_FILTER))));
  ASSERT_TRUE(handlers.WaitHolding());
  const std::vector<uint8_t> sent{'s'};
  const std::vector<uint8_t> received{'r'};
  Deliver(Record(nfapi::kTcpSend, 5, sent));
  Deliver(Record(nfapi::kTcpReceive, 5, received));
  Deliver(Record(nfapi::kTcpClosed, 5, {}));
  handlers.Release();
  ASSERT_TRUE(Recorder().WaitForCall("onTcpClosed", 5));
  std::vector<std::string> after;
  for (const auto& call : Recorder().Calls()) {
    if (call.id == 5 && call.slot != "onTcpEstablished") after.push_back(call.slot);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"onTcpReceiveData", "onTcpSendData", "onTcpClosed"}));
}

// ---------------------------------------------------------------------------------------------
// Idle check, with an injected clock.

class Clock {
 public:
  Clock() {
    platform::SetTickSourceForTesting([this] { return now_.load(); });
  }
  void Set(uint32_t now) { now_ = now; }

 private:
  std::atomic<uint32_t> now_{100000};
};

struct IdleCase {
  std::string name;
  uint32_t record;       // how the endpoint came: connect request (kept) or established
  uint32_t flags;        // its filtering flags
  uint32_t receive_end;  // 1: the driver marked its receive side ended
  uint32_t elapsed;      // since the older endpoint's last activity
  // What the idle check does to the older endpoint (the younger, one ms later, is spared).
  int expected_code;  // record written for it, -1 none
  bool expected_payload_empty;
  bool closed;  // its close is reported
};

class IdleCheckTest : public DriverTest, public testing::WithParamInterface<IdleCase> {};

TEST_P(IdleCheckTest, ActsOnTheOlderEndpointOnly) {
  const IdleCase& c = GetParam();
  Clock clock;
  if (c.record == nfapi::kTcpConnectRequest) {
    Recorder().on_connect_request = [](ENDPOINT_ID, nfapi::TcpConnInfo* info) {
      info->filteringFlag = nfapi::NF_FILTER;
    };
  }
  Start();
  constexpr uint32_t kStart = 200000;
  clock.Set(kStart);
  Deliver(Record(c.record, 1, TcpInfo(nfapi::kWireFamilyIpv4, c.flags)));
  clock.Set(kStart + 1);
  Deliver(Record(c.record, 2, TcpInfo(nfapi::kWireFamilyIpv4, c.flags)));
  if (c.receive_end) {
    Deliver(Record(nfapi::kTcpReceiveEnd, 1, {}) + Record(nfapi::kTcpReceiveEnd, 2, {}));
  }
  // The replies to the connect requests come first.
  size_t before = driver_->Written(c.record == nfapi::kTcpConnectRequest ? 2 : 0).size();
  clock.Set(kStart + c.elapsed);
  Deliver(Record(31, 0, {}));  // any record ends a batch, after which the check runs
  Settle();
  auto written = driver_->Written(0, 0ms);
  written.erase(written.begin(), written.begin() + static_cast<long>(before));
  std::erase_if(written, [](const WireRecord& record) { return record.id == kSentinelId; });
  if (c.expected_code < 0) {
    EXPECT_TRUE(written.empty());
  } else {
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].code, static_cast<uint32_t>(c.expected_code));
    EXPECT_EQ(written[0].id, 1u);
    EXPECT_EQ(written[0].payload.empty(), c.expected_payload_empty);
  }
  EXPECT_EQ(Recorder().Count("onTcpClosed"), c.closed ? 1u : 0u);
  for (const auto& call : Recorder().Calls()) {
    if (call.slot == "onTcpClosed") {
      EXPECT_EQ(call.id, 1u);
    }
  }
}

constexpr uint32_t kKeep = nfapi::NF_FILTER;
INSTANTIATE_TEST_SUITE_P(
    Cases, IdleCheckTest,
    testing::Values(
        IdleCase{"NeverEstablishedAt1800001", nfapi::kTcpConnectRequest, 0x10, 0, 1800001,
                 nfapi::kTcpNeverEstablished, true, true},
        IdleCase{"NeverEstablishedAt1800000", nfapi::kTcpConnectRequest, 0x10, 0, 1800000, -1, true,
                 false},
        IdleCase{"IdlePast7200000", nfapi::kTcpConnected, kKeep, 0, 7200001, nfapi::kTcpSend, true,
                 true},
        IdleCase{"IdleAt7200000", nfapi::kTcpConnected, kKeep, 0, 7200000, -1, true, false},
        IdleCase{"NotKeptNeverIdles", nfapi::kTcpConnected, 0, 0, 7200001, -1, true, false},
        IdleCase{"ReceiveEndAfter5001", nfapi::kTcpConnected, kKeep, 1, 5001, nfapi::kTcpReceive,
                 true, false}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------------------------
// Throttling: the driver is told to hold back an endpoint whose queue reaches 8 MiB (256 KiB of
// send-direction TCP data), and to go on once the handlers took the data.

struct ThrottleCase {
  std::string name;
  uint32_t code;  // data records of this code
  size_t bytes;   // queued in one read
  bool suspended;
};

class ThrottleTest : public DriverTest, public testing::WithParamInterface<ThrottleCase> {};

std::vector<uint8_t> DataRecords(uint32_t code, ENDPOINT_ID id, size_t total) {
  std::vector<uint8_t> records;
  bool udp = code == nfapi::kUdpReceive || code == nfapi::kUdpSend;
  size_t piece_max = udp ? 65536 : nfapi::kTcpChunkMax;
  while (total > 0) {
    size_t piece = std::min(total, piece_max);
    // A datagram's count includes its 36-byte header; never leave less than one behind.
    if (udp && total - piece > 0 && total - piece < nfapi::kUdpDatagramHeaderSize) piece -= 100;
    std::vector<uint8_t> payload =
        udp ? DatagramPayload(nfapi::kWireFamilyIpv4, piece - nfapi::kUdpDatagramHeaderSize)
            : std::vector<uint8_t>(piece, 7);
    AppendRecord(records, code, id, payload.data(), payload.size());
    total -= piece;
  }
  return records;
}

TEST_P(ThrottleTest, SuspendsAtTheLimitAndResumesWhenDrained) {
  const ThrottleCase& c = GetParam();
  bool udp = c.code == nfapi::kUdpReceive || c.code == nfapi::kUdpSend;
  Start(9 << 20);
  if (udp) {
    Deliver(Record(nfapi::kUdpCreated, 4, UdpInfo(nfapi::kWireFamilyIpv4)));
  } else {
    Establish(4);
  }
  Deliver(DataRecords(c.code, 4, c.bytes));
  const char* slot = c.code == nfapi::kTcpReceive ? "onTcpReceiveData"
                     : c.code == nfapi::kTcpSend  ? "onTcpSendData"
                     : c.code == nfapi::kUdpSend  ? "onUdpSendData"
                                                  : "onUdpReceiveData";
  ASSERT_TRUE(Recorder().WaitFor(slot, 1));
  uint32_t suspend = udp ? nfapi::kUdpSuspend : nfapi::kTcpSuspend;
  uint32_t resume = udp ? nfapi::kUdpResume : nfapi::kTcpResume;
  auto written = driver_->Written(c.suspended ? 2 : 0, c.suspended ? 10s : 200ms);
  auto suspends = WithCode(written, suspend);
  auto resumes = WithCode(written, resume);
  EXPECT_EQ(suspends.size(), c.suspended ? 1u : 0u);
  EXPECT_EQ(resumes.size(), c.suspended ? 1u : 0u);
  if (c.suspended) {
    EXPECT_EQ(suspends[0].id, 4u);
    EXPECT_EQ(written.front().code, suspend);  // before the handlers took the data
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottleTest,
    testing::Values(ThrottleCase{"TcpSendBelow", nfapi::kTcpSend, 262143, false},
                    ThrottleCase{"TcpSendAt256KiB", nfapi::kTcpSend, 262144, true},
                    ThrottleCase{"TcpReceiveAt256KiB", nfapi::kTcpReceive, 262144, false},
                    ThrottleCase{"TcpReceiveBelow", nfapi::kTcpReceive, 8388607, false},
                    ThrottleCase{"TcpReceiveAt8MiB", nfapi::kTcpReceive, 8388608, true},
                    ThrottleCase{"UdpSendBelow", nfapi::kUdpSend, 8388607, false},
                    ThrottleCase{"UdpSendAt8MiB", nfapi::kUdpSend, 8388608, true}),
    testing_support::CaseName());

}  // namespace
