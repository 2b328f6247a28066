// Packet interception's handlers and rules, driven through a recording driver interface: the
// handlers get hand-made records, the tunnel client and a location server are real.
#include "proxy/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/filter/filter_test_util.h"
#include "tests/proxy/recording_driver.h"
#include "tests/support/case_name.h"
#include "tests/support/dns_message.h"
#include "tests/support/loopback.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"

namespace {

using filter::Filter;
using filter_testing::DnsRow;
using filter_testing::MakeAddress;
using filter_testing::ProcessRow;
using testing_support::Sa;
using testing_support::SocketAddress;

// One-letter aliases keep the filter rows in the case tables short.
constexpr Filter::Action I = Filter::IGNORE;
constexpr Filter::Action B = Filter::BLOCK;
constexpr Filter::Action R = Filter::REDIRECT;

// SetUp gives image paths to the Chrome and curl ids. kUnknownPid has none, so its process has no
// name to match.
constexpr uint32_t kChromePid = 4100;
constexpr uint32_t kCurlPid = 4200;
constexpr uint32_t kUnknownPid = 4300;
// How long a tunnelled answer may take to come back through the location server.
constexpr int kTunnelWaitMs = 5000;
// How long a datagram that must not come back is given to come back anyway.
constexpr int kQuietMs = 300;

// The resolver answers every query with one A record for 198.51.100.7.
// TunnelledAnswerIsLearnedBeforeItIsDelivered later connects to that address.
std::vector<uint8_t> ReplyFromResolver(const std::vector<uint8_t>& query) {
  return testing_support::DnsReplyWithA(query, {{198, 51, 100, 7}});
}

// Interception opened on the recording driver, with a running tunnel client whose location server
// (on loopback) echoes datagrams through a UDP echo and resolves through a loopback resolver.
class PacketTest : public testing::Test {
 protected:
  // The order is needed. The recording driver is reset and given image paths first, then the
  // tunnel client is created and run, then Packet::Create opens the driver named "zudere" with
  // that client. After that, the recording driver holds the handler table the tests call. The
  // Chrome path ends in ".EXE", which the lower-case filter name must still match.
  void SetUp() override {
    recording_driver::Reset();
    recording_driver::SetImagePath(kChromePid, L"C:\\Program Files\\Google\\Chrome.EXE");
    recording_driver::SetImagePath(kCurlPid, L"C:\\usr\\bin\\curl");
    int error = -1;
    pipe_ = proxy::Pipe::Create(store_, requests_, error);
    std::string message;
    ASSERT_EQ(pipe_->Run(message), 0) << message;
    packet_ = proxy::Packet::Create(store_, requests_, pipe_, "zudere", error, message);
    ASSERT_NE(packet_, nullptr) << message;
    EXPECT_EQ(error, 0);
    handlers_ = recording_driver::Handlers();
    ASSERT_NE(handlers_, nullptr);
  }

  // The interception is destroyed before the tunnel client it was created with.
  void TearDown() override {
    packet_.reset();
    pipe_.reset();
  }

  // Wraps the location server's IPv4 address as the redirect target. Each call builds a new
  // object, so tests compare the bytes, not the pointers.
  std::shared_ptr<const util::Address> Server() const {
    return std::shared_ptr<const util::Address>(
        util::Address::FromSockaddr(testing_support::Sa(server_.address4())));
  }

  // Adds every process row, then every domain row, to the store. Each row is wrapped with Server()
  // as its target.
  void Install(const std::vector<ProcessRow>& processes, const std::vector<DnsRow>& domains) {
    for (const auto& shape : processes) {
      store_->AddProcess(filter_testing::MakeProcessWrapper(shape, Server()));
    }
    for (const auto& shape : domains) {
      store_->AddDns(filter_testing::MakeDnsWrapper(shape, Server()));
    }
  }

  // Members are initialised in declaration order. The echo and resolver responders therefore exist
  // before server_ is given resolver_.address(), and the store and request table exist before
  // SetUp passes them on.
  testing_support::UdpResponder echo_;
  testing_support::UdpResponder resolver_{ReplyFromResolver};
  testing_support::ServerThread server_{SERVER_HELLO_TIMEOUT_MS, resolver_.address()};
  std::shared_ptr<filter::Store> store_ = std::make_shared<filter::Store>();
  std::shared_ptr<proxy::Request> requests_ = std::make_shared<proxy::Request>();
  std::shared_ptr<proxy::Pipe> pipe_;
  std::unique_ptr<proxy::Packet> packet_;
  nfapi::EventHandlers* handlers_ = nullptr;
};

// Builds a connect record with the pid and the two addresses copied into their fixed-size slots.
// The 0x5A marker in reserved[1] shows whether the handler keeps fields it has no reason to touch.
nfapi::TcpConnInfo ConnectInfo(uint32_t pid, const sockaddr_storage& local,
                               const sockaddr_storage& remote) {
  nfapi::TcpConnInfo info{};
  info.processId = pid;
  info.reserved[1] = 0x5A;  // passed through untouched
  std::memcpy(info.localAddress, &local, nfapi::kAddressSlotSize);
  std::memcpy(info.remoteAddress, &remote, nfapi::kAddressSlotSize);
  return info;
}

// Byte-wise copies let whole records and addresses be compared with EXPECT_EQ, and any differing
// byte shows up in the failure.
std::vector<uint8_t> BytesOf(const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return {bytes, bytes + len};
}

std::vector<uint8_t> ValueOf(const util::Address& address) {
  return BytesOf(address.Sockaddr(), address.Size());
}

enum class Decision { kUnchanged, kBlocked, kRedirected };

struct ConnectCase {
  std::string name;
  std::vector<ProcessRow> filters;
  uint32_t pid;
  std::string destination;
  uint16_t port;
  Decision decision;
};

void PrintTo(const ConnectCase& c, std::ostream* out) {
  *out << c.name;
}

class ConnectRequestTest : public PacketTest, public testing::WithParamInterface<ConnectCase> {};

// The handler is called with endpoint id 77. If the connection is not redirected, the record must
// come back byte-identical to the original, with NF_BLOCK added when blocked, and nothing may be
// filed or set. If it is redirected, only the remote address and pid may change. Exactly one
// option must be set on id 77, with name 1 and the 32-bit little-endian value 1.
TEST_P(ConnectRequestTest, DecidesAndAnswersTheDriver) {
  const ConnectCase& c = GetParam();
  Install(c.filters, {});
  const sockaddr_storage remote = SocketAddress(c.destination, c.port);
  const bool ipv6 = remote.ss_family == AF_INET6;
  // The local address is chosen in the destination's family, so both slots of the record hold the
  // same family.
  const sockaddr_storage local = SocketAddress(ipv6 ? "2001:db8::2" : "192.0.2.2", 50123);
  const nfapi::TcpConnInfo original = ConnectInfo(c.pid, local, remote);
  nfapi::TcpConnInfo info = original;

  handlers_->onTcpConnectRequest(77, &info);

  const recording_driver::Calls calls = recording_driver::Recorded();
  nfapi::TcpConnInfo expected = original;
  if (c.decision == Decision::kBlocked) expected.filteringFlag |= nfapi::NF_BLOCK;
  if (c.decision != Decision::kRedirected) {
    EXPECT_EQ(BytesOf(&info, sizeof(info)), BytesOf(&expected, sizeof(expected)));
    EXPECT_EQ(requests_->Size(), 0u);
    EXPECT_TRUE(calls.options.empty());
    return;
  }

  // Aimed at the listener of the destination's family, stamped with our own process id.
  const auto listener = ipv6 ? pipe_->ListenAddress6() : pipe_->ListenAddress4();
  // Only the listener's own length is compared. The rest of the remote slot is not checked.
  EXPECT_EQ(BytesOf(info.remoteAddress, listener->Size()), ValueOf(*listener));
  EXPECT_EQ(info.processId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(info.filteringFlag, original.filteringFlag);
  EXPECT_EQ(BytesOf(info.localAddress, sizeof(info.localAddress)),
            BytesOf(original.localAddress, sizeof(original.localAddress)));
  EXPECT_EQ(info.reserved[1], 0x5A);
  ASSERT_EQ(calls.options.size(), 1u);
  EXPECT_EQ(calls.options[0].id, 77u);
  EXPECT_EQ(calls.options[0].name, 1);
  EXPECT_EQ(calls.options[0].value, (std::vector<uint8_t>{1, 0, 0, 0}));

  // Filed under the application's two ends with the requested destination and the server.
  const auto entry = requests_->Take(*util::Address::FromSockaddr(Sa(local)),
                                     *util::Address::FromSockaddr(Sa(remote)));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(ValueOf(*entry->destination), BytesOf(&remote, entry->destination->Size()));
  EXPECT_EQ(ValueOf(*entry->server), ValueOf(*Server()));
}

// kChrome matches by process name only. kEverything has no names, ports or ranges, so it matches
// any connection, including one from a process with no image path.
const ProcessRow kChrome{R, {"chrome.exe"}, {}, {}};
const ProcessRow kEverything{R, {}, {}, {}};

INSTANTIATE_TEST_SUITE_P(Decisions, ConnectRequestTest,
                         testing::Values(ConnectCase{"NoFilterLeavesTheInfoUnchanged",
                                                     {},
                                                     kChromePid,
                                                     "198.51.100.1",
                                                     443,
                                                     Decision::kUnchanged},
                                         ConnectCase{"NamedProcessAnyCaseRedirected",
                                                     {kChrome},
                                                     kChromePid,
                                                     "198.51.100.1",
                                                     443,
                                                     Decision::kRedirected},
                                         ConnectCase{"IPv6AimedAtTheIPv6Listener",
                                                     {kChrome},
                                                     kChromePid,
                                                     "2001:db8::1",
                                                     443,
                                                     Decision::kRedirected},
                                         ConnectCase{"OtherProcessUnchanged",
                                                     {kChrome},
                                                     kCurlPid,
                                                     "198.51.100.1",
                                                     443,
                                                     Decision::kUnchanged},
                                         ConnectCase{"UnknownProcessOnlyMatchesNamelessFilters",
                                                     {kChrome},
                                                     kUnknownPid,
                                                     "198.51.100.1",
                                                     443,
                                                     Decision::kUnchanged},
                                         ConnectCase{"UnknownProcessRedirectedByNamelessFilter",
                                                     {kEverything},
                                                     kUnknownPid,
                                                     "198.51.100.1",
                                                     443,
                                                     Decision::kRedirected},
                                         ConnectCase{"BlockSetsTheCloseFlag",
                                                     {{B, {}, {25}, {}}, kEverything},
                                                     kCurlPid,
                                                     "198.51.100.1",
                                                     25,
                                                     Decision::kBlocked},
                                         ConnectCase{"IgnoredRangeAheadOfRedirect",
                                                     {{I, {}, {}, {"10.0.0.0/8"}}, kEverything},
                                                     kCurlPid,
                                                     "10.1.2.3",
                                                     443,
                                                     Decision::kUnchanged}),
                         testing_support::CaseName());

// Connections from one local port to two destinations live side by side; the same two ends
// filed again belong to a new connection, the old one having ended.
TEST_F(PacketTest, RedirectsAreFiledByBothEnds) {
  // Three connects share local port 40000. The third repeats the second's two ends and replaces
  // that entry, so 3 requests leave 2 entries.
  Install({kEverything}, {});
  const sockaddr_storage local = SocketAddress("192.0.2.2", 40000);
  for (const char* destination : {"198.51.100.1", "198.51.100.2", "198.51.100.2"}) {
    nfapi::TcpConnInfo info = ConnectInfo(kCurlPid, local, SocketAddress(destination, 80));
    handlers_->onTcpConnectRequest(1, &info);
  }
  EXPECT_EQ(requests_->Size(), 2u);
  const auto from = util::Address::FromSockaddr(Sa(local));
  for (const char* destination : {"198.51.100.1", "198.51.100.2"}) {
    const sockaddr_storage remote = SocketAddress(destination, 80);
    // Take removes what it returns, so after both takes the table is empty.
    const auto entry = requests_->Take(*from, *util::Address::FromSockaddr(Sa(remote)));
    ASSERT_NE(entry, nullptr) << destination;
    EXPECT_EQ(entry->destination->ToString(), destination);
  }
  EXPECT_EQ(requests_->Size(), 0u);
}

// What became of one outgoing datagram.
enum class Fate { kSentOn, kDropped, kTunnelled };

struct DatagramCase {
  std::string name;
  std::vector<ProcessRow> processes;
  std::vector<DnsRow> domains;
  // When false, onUdpOpened is never called, so the socket has no process id and no name.
  bool opened;  // whether the driver reported the socket's creation
  std::vector<uint8_t> payload;
  bool to_dns_port;  // port 53 of a loopback address, else the UDP echo
  Fate fate;
};

void PrintTo(const DatagramCase& c, std::ostream* out) {
  *out << c.name;
}

class UdpSendTest : public PacketTest, public testing::WithParamInterface<DatagramCase> {};

// Options as the driver hands them: the header and two option bytes.
struct OptionsWithBytes {
  // The whole struct, header and trailing bytes together, is compared with the options the driver
  // later sees. A handler that forwarded only the header would fail the comparison.
  nfapi::UdpOptions header{0x11, 2};
  uint8_t bytes[2] = {0xAB, 0xCD};
};

TEST_P(UdpSendTest, SendsOnDropsOrTunnels) {
  const DatagramCase& c = GetParam();
  Install(c.processes, c.domains);
  constexpr nfapi::ENDPOINT_ID kSocket = 9;
  if (c.opened) {
    nfapi::UdpConnInfo created{};
    created.processId = kChromePid;
    handlers_->onUdpOpened(kSocket, &created);
  }
  sockaddr_storage remote{};
  // The echo listens on IPv4, so only a sockaddr_in's worth is copied into the zeroed storage.
  std::memcpy(&remote, echo_.address(), sizeof(sockaddr_in));
  if (c.to_dns_port) remote = SocketAddress("127.0.0.1", 53);
  unsigned char slot[nfapi::kAddressSlotSize];
  std::memcpy(slot, &remote, sizeof(slot));
  OptionsWithBytes options;

  handlers_->onUdpSendData(kSocket, slot, reinterpret_cast<const char*>(c.payload.data()),
                           static_cast<int>(c.payload.size()), &options.header);

  const std::string sent_options(reinterpret_cast<const char*>(&options), sizeof(options));
  const std::string payload(c.payload.begin(), c.payload.end());
  if (c.fate == Fate::kTunnelled) {
    ASSERT_TRUE(recording_driver::WaitForReceived(1, kTunnelWaitMs));
  } else {
    EXPECT_FALSE(recording_driver::WaitForReceived(1, kQuietMs));
  }
  const recording_driver::Calls calls = recording_driver::Recorded();
  EXPECT_EQ(calls.udp_sent.size(), c.fate == Fate::kSentOn ? 1u : 0u);
  // A datagram that is sent on reaches the driver unchanged: the same socket, address slot,
  // payload and full option bytes.
  for (const auto& sent : calls.udp_sent) {
    EXPECT_EQ(sent.id, kSocket);
    EXPECT_EQ(BytesOf(&sent.remote, sizeof(slot)), BytesOf(slot, sizeof(slot)));
    EXPECT_EQ(sent.data, payload);
    EXPECT_EQ(sent.options, sent_options);
  }
  for (const auto& answer : calls.udp_received) {
    // The answer reaches the socket as coming from where it sent, with the options it sent.
    EXPECT_EQ(answer.id, kSocket);
    EXPECT_EQ(BytesOf(&answer.remote, sizeof(slot)), BytesOf(slot, sizeof(slot)));
    EXPECT_EQ(answer.options, sent_options);
    // A tunnelled query's answer is what the resolver would reply to the same bytes. Any other
    // tunnelled datagram comes back from the echo as it was sent.
    const std::string expected = c.to_dns_port
                                     ? [&] {
                                         const auto reply = ReplyFromResolver(c.payload);
                                         return std::string(reply.begin(), reply.end());
                                       }()
                                     : payload;
    EXPECT_EQ(answer.data, expected);
  }
}

// Every query uses id 7, so replies computed from the same name compare equal.
std::vector<uint8_t> Query(const std::string& name) {
  return testing_support::DnsQuery(7, name);
}

// Overwrites one byte of an otherwise valid query. Offsets 5 and 7 are the low bytes of the
// header's question count and answer count, so QueryWith(5, 2) makes a two-question query.
std::vector<uint8_t> QueryWith(size_t offset, uint8_t value) {
  std::vector<uint8_t> query = Query("www.example.test");
  query[offset] = value;
  return query;
}

// The question type is the second-last 16-bit field.
std::vector<uint8_t> QueryOfType(uint8_t type) {
  // The type occupies the last 16-bit field but one, so size − 3 is its low byte. For example, 28
  // there makes an AAAA query.
  return QueryWith(Query("www.example.test").size() - 3, type);
}

const DnsRow kRedirectExample{R, {"example.test"}};
const DnsRow kBlockAll{B, {""}};
const std::vector<uint8_t> kHello = {'h', 'e', 'l', 'l', 'o'};

// TXT (16), two questions (offset 5 set to 2), a nonzero answer count (offset 7 set to 1) and 11
// bytes, one short of the 12-byte DNS header, all go on despite kBlockAll. NamedProcessTunnelled
// also carries kBlockAll, but its datagram goes to the echo port, so the process row decides it.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpSendTest,
    testing::Values(
        DatagramCase{"RedirectedDomainTunnelled",
                     {},
                     {kRedirectExample},
                     true,
                     Query("www.example.test"),
                     true,
                     Fate::kTunnelled},
        DatagramCase{"OtherDomainSentOn",
                     {},
                     {kRedirectExample},
                     true,
                     Query("example.org"),
                     true,
                     Fate::kSentOn},
        DatagramCase{"IgnoredDomainSentOn",
                     {},
                     {{I, {"example.test"}}, kBlockAll},
                     true,
                     Query("www.example.test"),
                     true,
                     Fate::kSentOn},
        DatagramCase{"BlockedDomainDropped",
                     {},
                     {kBlockAll},
                     true,
                     Query("www.example.test"),
                     true,
                     Fate::kDropped},
        DatagramCase{
            "AaaaQueryDecided", {}, {kBlockAll}, true, QueryOfType(28), true, Fate::kDropped},
        // Only standard one-question A or AAAA queries are decided by domain.
        DatagramCase{"TxtQuerySentOn", {}, {kBlockAll}, true, QueryOfType(16), true, Fate::kSentOn},
        DatagramCase{
            "TwoQuestionsSentOn", {}, {kBlockAll}, true, QueryWith(5, 2), true, Fate::kSentOn},
        DatagramCase{
            "AnswerCountSentOn", {}, {kBlockAll}, true, QueryWith(7, 1), true, Fate::kSentOn},
        DatagramCase{"ShorterThanAHeaderSentOn",
                     {},
                     {kBlockAll},
                     true,
                     std::vector<uint8_t>(11, 0),
                     true,
                     Fate::kSentOn},
        // Domain filters never decide other ports, process filters never decide port 53.
        DatagramCase{"ProcessFiltersIgnoreQueries",
                     {kEverything},
                     {},
                     true,
                     Query("www.example.test"),
                     true,
                     Fate::kSentOn},
        DatagramCase{
            "NamedProcessTunnelled", {kChrome}, {kBlockAll}, true, kHello, false, Fate::kTunnelled},
        DatagramCase{"MissedCreationHasNoName", {kChrome}, {}, false, kHello, false, Fate::kSentOn},
        DatagramCase{"NamelessFilterTunnelsUnnamedSocket",
                     {kEverything},
                     {},
                     false,
                     kHello,
                     false,
                     Fate::kTunnelled},
        DatagramCase{"BlockedDatagramDropped",
                     {{B, {"chrome.exe"}, {}, {}}},
                     {},
                     true,
                     kHello,
                     false,
                     Fate::kDropped},
        DatagramCase{"IgnoredDatagramSentOn",
                     {{I, {"chrome.exe"}, {}, {}}, kEverything},
                     {},
                     true,
                     kHello,
                     false,
                     Fate::kSentOn}),
    testing_support::CaseName());

TEST_F(PacketTest, TunnelledAnswerIsLearnedBeforeItIsDelivered) {
  Install({}, {kRedirectExample});
  std::string message;
  ASSERT_EQ(packet_->Start(message), 0) << message;
  size_t learned_at_delivery = 0;
  size_t driver_told_at_delivery = 0;
  recording_driver::OnUdpReceive([&] {
    learned_at_delivery = store_->ProcessWrappers().size();
    driver_told_at_delivery = recording_driver::Recorded().selection.size();
  });
  const std::vector<uint8_t> query = Query("cdn.example.test");
  unsigned char slot[nfapi::kAddressSlotSize] = {};
  const sockaddr_storage resolver = SocketAddress("127.0.0.1", 53);
  std::memcpy(slot, &resolver, sizeof(slot));

  handlers_->onUdpSendData(3, slot, reinterpret_cast<const char*>(query.data()),
                           static_cast<int>(query.size()), nullptr);

  ASSERT_TRUE(recording_driver::WaitForReceived(1, kTunnelWaitMs));
  EXPECT_EQ(learned_at_delivery, 1u);
  // A clear and the domain filter at the start, then the learned address.
  EXPECT_EQ(driver_told_at_delivery, 3u);
  const auto learned = store_->ProcessWrappers();
  ASSERT_EQ(learned.size(), 1u);
  const auto redirect = std::dynamic_pointer_cast<filter::Redirect<filter::Process>>(learned[0]);
  ASSERT_NE(redirect, nullptr);
  EXPECT_EQ(ValueOf(*redirect->GetTarget()), ValueOf(*Server()));

  // The application's next connection to the answer's address is tunnelled.
  nfapi::TcpConnInfo info =
      ConnectInfo(kCurlPid, SocketAddress("192.0.2.2", 41000), SocketAddress("198.51.100.7", 443));
  handlers_->onTcpConnectRequest(4, &info);
  EXPECT_EQ(requests_->Size(), 1u);
}

// Closing the socket drops its pid. The next send on id 5 therefore has no name, kChrome does not
// match it, and it is sent on unchanged.
TEST_F(PacketTest, ClosedSocketForgetsItsName) {
  Install({kChrome}, {});
  nfapi::UdpConnInfo created{};
  created.processId = kChromePid;
  handlers_->onUdpOpened(5, &created);
  handlers_->onUdpClosed(5, &created);
  unsigned char slot[nfapi::kAddressSlotSize] = {};
  std::memcpy(slot, echo_.address(), sizeof(sockaddr_in));
  handlers_->onUdpSendData(5, slot, "x", 1, nullptr);
  EXPECT_EQ(recording_driver::Recorded().udp_sent.size(), 1u);
}

// Reads the kind field from the front of a recorded change. A change shorter than the header
// yields ~0u, which matches no expected kind.
uint32_t KindOf(const std::vector<uint8_t>& change) {
  nfapi::SelectionChange header{};
  if (change.size() >= sizeof(header)) std::memcpy(&header, change.data(), sizeof(header));
  return change.size() >= sizeof(header) ? header.kind : ~0u;
}

// From the start of interception to its stop the driver hears of every filter as the store gets
// it, and of nothing after.
TEST_F(PacketTest, TheDriverHearsOfTheFiltersFromStartToStop) {
  // Expected kinds: Start's clear and the stored filters, one lookup and one connection. Next the
  // process filter added while running, then two clears from store_->Clear() and Stop(). The last
  // Install, after Stop, adds nothing.
  Install({kChrome}, {kRedirectExample});
  std::string message;
  ASSERT_EQ(packet_->Start(message), 0) << message;
  Install({kChrome}, {});
  store_->Clear();
  EXPECT_EQ(packet_->Stop(), nfapi::SUCCESS);
  Install({kChrome}, {});

  std::vector<uint32_t> kinds;
  for (const auto& change : recording_driver::Recorded().selection) kinds.push_back(KindOf(change));
  EXPECT_EQ(kinds, (std::vector<uint32_t>{nfapi::kSelectionClear, nfapi::kSelectionLookup,
                                          nfapi::kSelectionConnection, nfapi::kSelectionConnection,
                                          nfapi::kSelectionClear, nfapi::kSelectionClear}));
}

// The rules as the driver receives them, in order, each added at the tail.
TEST_F(PacketTest, StartAddsTheRulesInOrder) {
  // On success the message is left as the caller passed it.
  std::string message = "untouched";
  EXPECT_EQ(packet_->Start(message), 0);
  EXPECT_EQ(message, "untouched");
  const auto calls = recording_driver::Recorded();
  // Exactly four rules, each appended at the tail, none pushed to the head.
  ASSERT_EQ(calls.rules.size(), 4u);
  EXPECT_EQ(calls.to_head, (std::vector<bool>{false, false, false, false}));

  nfapi::FilterRule loopback4{};
  loopback4.direction = 2;
  loopback4.ipFamily = nfapi::kWireFamilyIpv4;
  const uint8_t net[4] = {127, 0, 0, 0};
  const uint8_t mask[4] = {255, 0, 0, 0};
  std::memcpy(loopback4.remoteIpAddress, net, 4);
  std::memcpy(loopback4.remoteIpAddressMask, mask, 4);
  nfapi::FilterRule loopback6{};
  loopback6.direction = 2;
  loopback6.ipFamily = nfapi::kWireFamilyIpv6;
  loopback6.remoteIpAddress[15] = 1;
  std::memset(loopback6.remoteIpAddressMask, 0xff, 16);
  nfapi::FilterRule datagrams{};
  datagrams.protocol = 17;
  datagrams.direction = 2;
  datagrams.filteringFlag = 0x2;
  nfapi::FilterRule connections{};
  connections.protocol = 6;
  connections.direction = 2;
  connections.filteringFlag = 0x10;
  const nfapi::FilterRule expected[] = {loopback4, loopback6, datagrams, connections};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(BytesOf(&calls.rules[i], sizeof(nfapi::FilterRule)),
              BytesOf(&expected[i], sizeof(nfapi::FilterRule)))
        << "rule " << i;
  }

  // Stop clears the driver's rules once.
  EXPECT_EQ(packet_->Stop(), nfapi::SUCCESS);
  EXPECT_EQ(recording_driver::Recorded().clears, 1);
}

struct RuleFailureCase {
  std::string name;
  size_t failing;
  nfapi::NF_STATUS status;
  int result;
  std::string message;
};

void PrintTo(const RuleFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class RuleFailureTest : public PacketTest, public testing::WithParamInterface<RuleFailureCase> {};

// The recording driver refuses rule number failing with the given status. Start returns the code
// for that rule and names the rule and status. Exactly failing + 1 rules reach the driver, because
// none is tried after the refusal. For example, failing 2 gives result 4 and three recorded rules.
TEST_P(RuleFailureTest, StopsAtTheRefusedRule) {
  const RuleFailureCase& c = GetParam();
  recording_driver::AnswerRule(c.failing, c.status);
  std::string message;
  EXPECT_EQ(packet_->Start(message), c.result);
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(recording_driver::Recorded().rules.size(), c.failing + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleFailureTest,
    testing::Values(
        RuleFailureCase{"Loopback4", 0, nfapi::IO_ERROR, 2, "Unable to run Loopback4: IO_ERROR"},
        RuleFailureCase{"Loopback6", 1, nfapi::IO_ERROR, 3, "Unable to run Loopback6: IO_ERROR"},
        RuleFailureCase{"Datagrams", 2, nfapi::FAIL, 4, "Unable to run Datagrams: FAIL"},
        RuleFailureCase{"Connections", 3, nfapi::INVALID_ENDPOINT_ID, 5,
                        "Unable to run Connections: INVALID_ENDPOINT_ID"},
        // A status outside the set carries the name of success.
        RuleFailureCase{"UnknownStatus", 3, static_cast<nfapi::NF_STATUS>(-9), 5,
                        "Unable to run Connections: SUCCESS"}),
    testing_support::CaseName());

// With the session stopped, the very first rule fails with NOT_INITIALIZED and result 2, and the
// rest are not tried.
TEST_F(PacketTest, RulesWithoutASessionFailAtTheFirst) {
  nfapi::stopSession();
  std::string message;
  EXPECT_EQ(packet_->Start(message), 2);
  EXPECT_EQ(message, "Unable to run Loopback4: NOT_INITIALIZED");
  EXPECT_EQ(recording_driver::Recorded().rules.size(), 1u);
}

// When the driver refuses to start, Create returns null with error 1 and a message naming the
// driver and status. The name it tried to open is recorded.
TEST(PacketCreate, ReportsTheDriverThatCannotBeOpened) {
  recording_driver::Reset();
  recording_driver::AnswerStart(nfapi::FAIL);
  const auto store = std::make_shared<filter::Store>();
  const auto requests = std::make_shared<proxy::Request>();
  int error = -1;
  std::shared_ptr<proxy::Pipe> pipe = proxy::Pipe::Create(store, requests, error);
  std::string message;
  EXPECT_EQ(proxy::Packet::Create(store, requests, pipe, "zudere", error, message), nullptr);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(message, "Unable to initialise zudere driver: FAIL");
  const auto calls = recording_driver::Recorded();
  EXPECT_EQ(calls.driver_name, "zudere");
  // The half-made interception still ends its (unopened) session.
  EXPECT_EQ(calls.stops, 1);
}

}  // namespace
