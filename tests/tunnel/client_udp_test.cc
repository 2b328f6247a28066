// The UDP and DNS channels of the tunnel client against a test socket that plays the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/dns_message.h"
#include "tests/tunnel/client_udp_fixture.h"

namespace {

using testing_support::ClientEvent;

using testing_support::Datagram;

INSTANTIATE_TEST_SUITE_P(Families, ClientUdpTest,
                         testing::Values(Family{"ipv4", "127.0.0.1"}, Family{"ipv6", "::1"}),
                         testing_support::CaseName());

TEST_P(ClientUdpTest, DatagramsWaitForTheHelloAnswerThenLeaveInOrder) {
  for (const char* payload : {"one", "two", "three"}) ASSERT_EQ(Send(payload), 0);

  Greeting greeting = ExpectHello(DOZE_HELLO_TARGET_SIZE, DOZE_HELLO_CONNECT);
  EXPECT_EQ(0, memcmp(&greeting.target, &target_, sizeof(sockaddr_in)));
  EXPECT_FALSE(server_.Receive(kQuiet)) << "a datagram left before the server answered";

  Answer({0});
  ExpectSealed(greeting, 1, "one");
  ExpectSealed(greeting, 2, "two");
  ExpectSealed(greeting, 3, "three");

  doze_crypto_init(&down_, greeting.keys.key_down);
  Answer(Seal(&down_, Bytes("reply")));
  ASSERT_TRUE(client_.WaitForEvents(1, 2000));
  std::vector<ClientEvent> events = client_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ClientEvent::kDownstream);
  EXPECT_EQ(events[0].token, kToken);
  EXPECT_EQ(0, memcmp(&events[0].address, &target_, sizeof(target_)));
  EXPECT_EQ(events[0].blob, "ctx");
  EXPECT_EQ(events[0].data, Bytes("reply"));
}

TEST_P(ClientUdpTest, UnansweredHelloDropsTheChannelWithItsDatagramsAfterOneSecond) {
  ASSERT_EQ(Send("lost"), 0);
  Greeting first = ExpectHello(DOZE_HELLO_TARGET_SIZE, DOZE_HELLO_CONNECT);
  EXPECT_FALSE(server_.Receive(1300)) << "no payload may reach a server that never answered";

  // The channel is gone: the next datagram greets again, with new keys.
  ASSERT_EQ(Send("again"), 0);
  Greeting second = ExpectHello(DOZE_HELLO_TARGET_SIZE, DOZE_HELLO_CONNECT);
  EXPECT_NE(0, memcmp(first.keys.key_up, second.keys.key_up, sizeof(first.keys.key_up)));
  EXPECT_FALSE(server_.Receive(kQuiet));
  EXPECT_TRUE(client_.Events().empty());
}

TEST_P(ClientUdpTest, ClosingASocketsChannelsLeavesTheOtherSocketsAlone) {
  OpenChannel();
  const sockaddr_storage closed_address = client_address_;
  const uint64_t other_token = kToken + 1;
  ASSERT_EQ(client_.SendUdp(other_token, server_.address(), Target(), Bytes("other")), 0);
  const Greeting other = ExpectHello(DOZE_HELLO_TARGET_SIZE, DOZE_HELLO_CONNECT);
  Answer({0});
  ExpectSealed(other, 1, "other");
  doze_crypto_t other_down;
  doze_crypto_init(&other_down, other.keys.key_down);

  ASSERT_EQ(client_.CloseChannels(kToken), 0);
  ASSERT_EQ(client_.CloseChannels(other_token + 1), 0);  // a socket without channels
  // Queued after the closes, so handled after them: the other channel goes on with its count.
  ASSERT_EQ(client_.SendUdp(other_token, server_.address(), Target(), Bytes("still")), 0);
  ExpectSealed(other, 2, "still");

  // The closed channel's socket is gone: what the server sends it reaches nobody.
  server_.SendTo(reinterpret_cast<const sockaddr*>(&closed_address), Seal(&down_, Bytes("late")));
  Answer(Seal(&other_down, Bytes("reply")));
  ASSERT_TRUE(client_.WaitForEvents(1, 2000));
  EXPECT_FALSE(client_.WaitForEvents(2, kQuiet));
  const std::vector<ClientEvent> events = client_.Events();
  EXPECT_EQ(events[0].token, other_token);
  EXPECT_EQ(events[0].data, Bytes("reply"));
}

TEST_P(ClientUdpTest, DnsChannelSendsAtOnceAndReportsRecordsBeforeTheReply) {
  const std::vector<uint8_t> query = testing_support::DnsQuery(0x4242, "two.example");
  ASSERT_EQ(client_.SendDns(kToken, server_.address(), Target(), query), 0);

  Greeting greeting = ExpectHello(DOZE_HELLO_SIZE, DOZE_HELLO_DNS);
  std::optional<Datagram> sealed = server_.Receive(2000);  // no answer to the hello needed
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->bytes[1], 1);
  EXPECT_EQ(Open(greeting.keys.key_up, sealed->bytes), query);

  const std::vector<uint8_t> reply =
      testing_support::DnsReplyWithA(query, {{198, 51, 100, 1}, {198, 51, 100, 2}});
  doze_crypto_init(&down_, greeting.keys.key_down);
  Answer(Seal(&down_, reply));
  ASSERT_TRUE(client_.WaitForEvents(3, 2000));
  std::vector<ClientEvent> events = client_.Events();
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(events[i].kind, ClientEvent::kDnsRecord);
    EXPECT_EQ(events[i].name, "two.example");
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&events[i].address);
    EXPECT_EQ(ntohl(in4->sin_addr.s_addr), 0xC6336401u + i);
  }
  EXPECT_EQ(events[2].kind, ClientEvent::kDownstream);
  EXPECT_EQ(events[2].data, reply);
}

std::vector<uint8_t> AlteredByte(const Greeting&, doze_crypto_t* down) {
  std::vector<uint8_t> packet = Seal(down, Bytes("altered"));
  packet[packet.size() / 2] ^= 0x01;
  return packet;
}

std::vector<uint8_t> OtherDirectionsKey(const Greeting& greeting, doze_crypto_t*) {
  doze_crypto_t up;
  doze_crypto_init(&up, greeting.keys.key_up);
  return Seal(&up, Bytes("wrong key"));
}

std::vector<uint8_t> TooShort(const Greeting&, doze_crypto_t*) {
  return {0x1A, 1, 2, 3};
}

// Small datagrams, which the sending thread may seal and send itself, and large ones, which go
// through the loop, leave an open channel in the order each thread sent them.
TEST_P(ClientUdpTest, DatagramsOfSeveralThreadsLeaveInEachThreadsOrder) {
  constexpr int kThreads = 3;
  constexpr int kEach = 20;  // all of them fit the server socket's buffer
  Greeting greeting = OpenChannel();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int n = 0; n < kEach; ++n) {
        std::string payload = std::to_string(t) + ":" + std::to_string(n) + ":";
        payload.resize(n % 3 == 2 ? 2100 : 16, 'x');
        EXPECT_EQ(Send(payload), 0);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  std::vector<int> next(kThreads, 0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    std::optional<Datagram> packet = server_.Receive(2000);
    ASSERT_TRUE(packet) << "datagram " << i << " never came";
    std::optional<std::vector<uint8_t>> plain = Open(greeting.keys.key_up, packet->bytes);
    ASSERT_TRUE(plain);
    const std::string text(plain->begin(), plain->end());
    const int thread = std::stoi(text);
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << text.substr(0, 16);
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[thread]++) << "thread " << thread;
  }
}

TEST_P(ClientUdpTest, RepliesThatDoNotOpenAreDroppedAndTheChannelStays) {
  const struct {
    std::vector<uint8_t> (*make)(const Greeting&, doze_crypto_t*);
    const char* error;
  } cases[] = {
      {AlteredByte, "-4090 illegal byte sequence"},
      {OtherDirectionsKey, "-4090 illegal byte sequence"},
      {TooShort, "-4088 no buffer space"},
  };
  // Captured from before the channel's first socket exists: the capture's descriptors then never
  // reuse one the loop thread closed, which the thread sanitizer would take for a race.
  testing::internal::CaptureStderr();
  Greeting greeting = OpenChannel();

  size_t delivered = 0;
  for (const auto& bad : cases) {
    Answer(bad.make(greeting, &down_));
    Answer(Seal(&down_, Bytes("good")));
    ASSERT_TRUE(client_.WaitForEvents(++delivered, 2000));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  size_t at = 0;
  for (const auto& bad : cases) {
    at = log.find("couldn't decode databuf for crypto downstream: " + std::string(bad.error), at);
    ASSERT_NE(at, std::string::npos) << log;
    at++;
  }
  std::vector<ClientEvent> events = client_.Events();
  ASSERT_EQ(events.size(), delivered);
  for (const ClientEvent& event : events) EXPECT_EQ(event.data, Bytes("good"));

  // Still the same channel: no new hello, the next counter.
  ASSERT_EQ(Send("still"), 0);
  ExpectSealed(greeting, 2, "still");
}

// A datagram of the server that the network repeats is delivered once; one that comes late, out
// of order but inside the window, still is.
TEST_P(ClientUdpTest, ReplayedRepliesAreDeliveredOnce) {
  testing::internal::CaptureStderr();  // before the channel's socket exists, as above
  OpenChannel();
  const std::vector<uint8_t> one = Seal(&down_, Bytes("one"));
  const std::vector<uint8_t> two = Seal(&down_, Bytes("two"));
  for (const std::vector<uint8_t>* reply : {&two, &one, &two, &one}) Answer(*reply);
  Answer(Seal(&down_, Bytes("three")));
  // The socket hands the loop its datagrams in order: once "three" is in, the replays were seen.
  ASSERT_TRUE(client_.WaitForEvents(3, 2000));
  const std::string log = testing::internal::GetCapturedStderr();

  std::vector<std::vector<uint8_t>> delivered;
  for (const ClientEvent& event : client_.Events()) delivered.push_back(event.data);
  EXPECT_EQ(delivered,
            (std::vector<std::vector<uint8_t>>{Bytes("two"), Bytes("one"), Bytes("three")}));
  for (const char* counter : {"counter 2", "counter 1"}) {
    EXPECT_NE(
        log.find(std::string("dropped a replayed datagram for crypto downstream: ") + counter),
        std::string::npos)
        << log;
  }
}

}  // namespace
