// The location server's UDP side, run in-process on a loop thread of its own, with the tunnel
// client, the pinger and raw sockets as its clients and test sockets as targets and resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doze/hello.h"
#include "doze/log.h"
#include "doze/pinger.h"
#include "server/udp_server.h"
#include "tests/support/case_name.h"
#include "tests/support/dns_message.h"
#include "tests/support/loopback.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"
#include "tests/tunnel/tunnel_wire.h"

namespace {

using testing_support::ClientEvent;
using testing_support::Datagram;
using testing_support::Sa;
using testing_support::SocketAddress;
using testing_support::UdpResponder;
using testing_support::UdpSocket;

constexpr int kQuiet = 200;  // ms to wait for a datagram that must not come

// A server on a loopback address and an ephemeral port, served by its own loop thread. Stopping
// it closes the server and checks that the loop drained and closed. Its channels may reach
// loopback targets unless `loopback_targets` is false: then its policy is a deployed server's.
class UdpServerThread {
 public:
  explicit UdpServerThread(const char* loopback, const sockaddr* dns = nullptr,
                           bool loopback_targets = true, int channels_max = SERVER_UDP_CHANNELS_MAX,
                           int channels_per_client_max = SERVER_UDP_CHANNELS_PER_CLIENT_MAX)
      : server_(std::make_unique<server_udp_t>()) {
    const sockaddr_storage listen = SocketAddress(loopback, 0);
    server_egress_policy_init(&egress_);
    if (loopback_targets) {
      EXPECT_EQ(server_egress_policy_add_rule(&egress_, "127.0.0.0/8", 1), 0);
      EXPECT_EQ(server_egress_policy_add_rule(&egress_, "::1", 1), 0);
    }
    EXPECT_EQ(uv_loop_init(&loop_), 0);
    server_->data = this;
    server_udp_config_t config;
    server_credentials_init(&credentials_);
    server_replay_memory_init(&replay_, 60000, 1 << 20);
    server_udp_config_init(&config, &egress_, &credentials_, &replay_, &stats_);
    config.channels_max = channels_max;
    config.channels_per_client_max = channels_per_client_max;
    EXPECT_EQ(server_udp_init(server_.get(), &loop_, Sa(listen), dns, &config), 0);
    int len = sizeof(address_);
    EXPECT_EQ(server_udp_getsockname(server_.get(), reinterpret_cast<sockaddr*>(&address_), &len),
              0);
    EXPECT_EQ(uv_async_init(&loop_, &stop_, &UdpServerThread::Stop), 0);
    stop_.data = this;
    thread_ = std::thread([this] { run_result_ = uv_run(&loop_, UV_RUN_DEFAULT); });
  }

  ~UdpServerThread() {
    uv_async_send(&stop_);
    thread_.join();
    EXPECT_EQ(run_result_, 0);
    EXPECT_EQ(closed_, 1);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    server_replay_memory_clear(&replay_);
  }

  const sockaddr* address() const { return Sa(address_); }

 private:
  static void Stop(uv_async_t* async) {
    auto* self = static_cast<UdpServerThread*>(async->data);
    server_udp_close(self->server_.get(), &UdpServerThread::Closed);
    uv_close(reinterpret_cast<uv_handle_t*>(async), nullptr);
  }
  static void Closed(server_udp_t* server) {
    static_cast<UdpServerThread*>(server->data)->closed_++;
  }

  server_egress_policy_t egress_;
  server_credentials_t credentials_;
  server_replay_memory_t replay_;
  server_stats_t stats_{};
  std::unique_ptr<server_udp_t> server_;  // large: the receive and send areas
  uv_loop_t loop_;
  uv_async_t stop_;
  sockaddr_storage address_{};
  int run_result_ = -1;
  int closed_ = 0;
  std::thread thread_;
};

struct Family {
  const char* name;
  const char* loopback;
};

class UdpServerTest : public testing::TestWithParam<Family> {
 protected:
  const char* Loopback() const { return GetParam().loopback; }
};

INSTANTIATE_TEST_SUITE_P(Families, UdpServerTest,
                         testing::Values(Family{"ipv4", "127.0.0.1"}, Family{"ipv6", "::1"}),
                         testing_support::CaseName());

TEST_P(UdpServerTest, DatagramsRoundTripIntactAndInOrder) {
  UdpResponder echo(nullptr, Loopback());
  UdpServerThread server(Loopback());
  testing_support::TunnelHost client;
  ASSERT_EQ(client.Run(), 0);

  // Boundaries first (empty, one byte, a large datagram), then a burst of numbered ones.
  std::vector<std::vector<uint8_t>> sent = {{}, {0x7F}, std::vector<uint8_t>(60000, 0xA5)};
  for (int i = 0; i < 100; i++) sent.push_back(Bytes("datagram " + std::to_string(i)));
  for (const std::vector<uint8_t>& payload : sent)
    ASSERT_EQ(client.SendUdp(9, server.address(), echo.address(), payload), 0);

  ASSERT_TRUE(client.WaitForEvents(sent.size(), 5000));
  EXPECT_FALSE(client.WaitForEvents(sent.size() + 1, kQuiet));
  std::vector<ClientEvent> events = client.Events();
  ASSERT_EQ(events.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(events[i].kind, ClientEvent::kDownstream);
    EXPECT_EQ(events[i].data, sent[i]) << "datagram " << i;
  }
  EXPECT_EQ(echo.answered(), static_cast<int>(sent.size()));
}

std::vector<uint8_t> AnswerTwoAddresses(const std::vector<uint8_t>& query) {
  return testing_support::DnsReplyWithA(query, {{198, 51, 100, 7}, {198, 51, 100, 8}});
}

TEST_P(UdpServerTest, DnsQueriesReachTheResolverAndTheirRecordsComeBack) {
  UdpResponder resolver(&AnswerTwoAddresses, Loopback());
  UdpServerThread server(Loopback(), resolver.address());
  testing_support::TunnelHost client;
  ASSERT_EQ(client.Run(), 0);
  const std::vector<uint8_t> query = testing_support::DnsQuery(7, "www.example");
  const sockaddr_storage app_resolver = SocketAddress(Loopback(), 53);

  ASSERT_EQ(client.SendDns(3, server.address(), Sa(app_resolver), query), 0);
  ASSERT_TRUE(client.WaitForEvents(3, 3000));
  EXPECT_FALSE(client.WaitForEvents(4, kQuiet));
  std::vector<ClientEvent> events = client.Events();
  EXPECT_EQ(events[0].kind, ClientEvent::kDnsRecord);
  EXPECT_EQ(events[1].kind, ClientEvent::kDnsRecord);
  EXPECT_EQ(events[0].name, "www.example");
  EXPECT_EQ(events[2].kind, ClientEvent::kDownstream);
  EXPECT_EQ(events[2].data, AnswerTwoAddresses(query));
  EXPECT_EQ(resolver.answered(), 1);
}

TEST_P(UdpServerTest, PingIsAnswered) {
  UdpServerThread server(Loopback());
  doze_pinger_t pinger;
  struct Outcome {
    std::atomic<int> results{0};
    std::atomic<int32_t> rtt_ms{-2};
  } outcome;

  ASSERT_EQ(doze_pinger_init(&pinger), 0);
  ASSERT_EQ(doze_pinger_run(&pinger), 0);
  ASSERT_EQ(doze_pinger_ping(
                &pinger, 1, server.address(),
                [](uint64_t, const sockaddr*, int32_t rtt_ms, void* user) {
                  static_cast<Outcome*>(user)->rtt_ms = rtt_ms;
                  static_cast<Outcome*>(user)->results++;
                },
                &outcome),
            0);
  for (int i = 0; i < 300 && outcome.results == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  doze_pinger_close(&pinger);
  EXPECT_EQ(outcome.results, 1);
  EXPECT_GE(outcome.rtt_ms, 0);
  EXPECT_LT(outcome.rtt_ms, 500);
}

// A hello of `type` as a client makes it, with fresh keys, sealed with `credential`'s key.
std::vector<uint8_t> MakeHello(const doze_credential_t& credential, int type, int flag,
                               const sockaddr* target, doze_session_keys_t* keys) {
  doze_hello_t hello;
  std::vector<uint8_t> wire(DOZE_HELLO_WIRE_CAPACITY);
  doze_session_keys_init(keys, flag);
  if (type == DOZE_HELLO_CONNECT) {
    doze_hello_init_target(&hello, &credential, keys, target);
    doze_hello_serialize(&hello, wire.data(), wire.size());
    wire.resize(doze_hello_append_target(&hello, wire.data(), wire.size()));
  } else {
    doze_hello_init(&hello, &credential, keys, type);
    doze_hello_serialize(&hello, wire.data(), wire.size());
    wire.resize(doze_hello_size(&hello, wire.data(), wire.size()));
  }
  return wire;
}

doze_credential_t Builtin() {
  doze_credential_t credential;
  doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential);
  return credential;
}

struct Unopened {
  std::string name;
  std::vector<uint8_t> (*make)(const sockaddr* target);
  const char* log;
};

class UdpServerDropTest : public testing::TestWithParam<Unopened> {};

INSTANTIATE_TEST_SUITE_P(
    Unopened, UdpServerDropTest,
    testing::Values(Unopened{"hello_of_another_credential",
                             [](const sockaddr*) {
                               doze_credential_t other = Builtin();
                               other.key[0] ^= 1;
                               doze_session_keys_t keys;
                               return MakeHello(other, DOZE_HELLO_PING, 0, nullptr, &keys);
                             },
                             "does not open, dropped"},
                    Unopened{"hello_cut_short",
                             [](const sockaddr*) {
                               doze_session_keys_t keys;
                               std::vector<uint8_t> wire =
                                   MakeHello(Builtin(), DOZE_HELLO_PING, 0, nullptr, &keys);
                               wire.resize(DOZE_HELLO_SIZE - 1);
                               return wire;
                             },
                             "does not open, dropped"},
                    Unopened{"channel_hello_without_keys",
                             [](const sockaddr* target) {
                               doze_session_keys_t keys;
                               return MakeHello(Builtin(), DOZE_HELLO_CONNECT, 0, target, &keys);
                             },
                             "refused: no session keys"},
                    Unopened{"dns_hello_without_resolver",
                             [](const sockaddr*) {
                               doze_session_keys_t keys;
                               return MakeHello(Builtin(), DOZE_HELLO_DNS, 1, nullptr, &keys);
                             },
                             "refused: no target or no DNS resolver"},
                    Unopened{"hello_with_a_byte_more",
                             [](const sockaddr*) {
                               doze_session_keys_t keys;
                               std::vector<uint8_t> wire =
                                   MakeHello(Builtin(), DOZE_HELLO_PING, 0, nullptr, &keys);
                               wire.push_back(0);
                               return wire;
                             },
                             "does not open, dropped"},
                    Unopened{"datagram_without_channel",
                             [](const sockaddr*) { return std::vector<uint8_t>(40, 0x1A); },
                             "without a channel dropped"}),
    testing_support::CaseName());

TEST_P(UdpServerDropTest, GetsNoReplyAndIsLogged) {
  UdpSocket target;
  UdpServerThread server("127.0.0.1");
  UdpSocket client;

  testing::internal::CaptureStderr();
  client.SendTo(server.address(), GetParam().make(target.address()));
  EXPECT_FALSE(client.Receive(kQuiet));
  EXPECT_FALSE(target.Receive(0));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(GetParam().log), std::string::npos) << log;

  // The server goes on serving.
  doze_session_keys_t keys;
  client.SendTo(server.address(), MakeHello(Builtin(), DOZE_HELLO_PING, 0, nullptr, &keys));
  EXPECT_TRUE(client.Receive(2000));
}

// A channel towards the server's loopback is not opened unless the operator allows it: its hello
// gets no answer and its datagrams reach nobody.
TEST(UdpServerChannelTest, ALoopbackTargetIsRefusedByDefault) {
  UdpSocket target;
  UdpServerThread server("127.0.0.1", nullptr, false);
  UdpSocket client;
  doze_session_keys_t keys;

  testing::internal::CaptureStderr();
  client.SendTo(server.address(),
                MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, target.address(), &keys));
  doze_crypto_t up;
  doze_crypto_init(&up, keys.key_up);
  client.SendTo(server.address(), Seal(&up, Bytes("to the loopback")));
  // The ping's answer comes after whatever the two datagrams before it brought.
  doze_session_keys_t ping_keys;
  client.SendTo(server.address(), MakeHello(Builtin(), DOZE_HELLO_PING, 0, nullptr, &ping_keys));
  std::optional<Datagram> answer = client.Receive(2000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, std::vector<uint8_t>{DOZE_HELLO_PING}) << "the channel was answered";
  EXPECT_FALSE(target.Receive(0));
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string refused = "target 127.0.0.1:" +
                              std::to_string(testing_support::PortOf(
                                  *reinterpret_cast<const sockaddr_storage*>(target.address()))) +
                              " refused by the egress policy";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
}

// A channel sends from the listen address its client reached, where the target is of the same
// family; otherwise from the system's choice.
struct SourceCase {
  const char* name;
  const char* listen;
  const char* seen;  // the address the target sees
};

class UdpServerSource : public testing::TestWithParam<SourceCase> {};

TEST_P(UdpServerSource, TheTargetSeesTheAddressTheClientReached) {
  const SourceCase& c = GetParam();
  UdpSocket target;
  UdpServerThread server(c.listen);
  UdpSocket client(std::string(c.listen).find(':') == std::string::npos ? "127.0.0.1" : "::1");
  doze_session_keys_t keys;
  client.SendTo(server.address(),
                MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, target.address(), &keys));
  ASSERT_TRUE(client.Receive(2000));
  doze_crypto_t up;
  doze_crypto_init(&up, keys.key_up);
  client.SendTo(server.address(), Seal(&up, Bytes("from where?")));
  std::optional<Datagram> forwarded = target.Receive(2000);
  ASSERT_TRUE(forwarded);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&forwarded->from)->sin_addr, text,
            sizeof(text));
  EXPECT_STREQ(text, c.seen);
}

INSTANTIATE_TEST_SUITE_P(Listeners, UdpServerSource,
                         testing::Values(SourceCase{"Location2", "127.0.0.2", "127.0.0.2"},
                                         SourceCase{"Location3", "127.0.0.3", "127.0.0.3"},
                                         SourceCase{"OtherFamily", "::1", "127.0.0.1"}),
                         testing_support::CaseName());

TEST(UdpServerChannelTest, TakesOnlyWhatOpensFromTheClientAndOnlyWhatTheTargetSends) {
  UdpSocket target;
  UdpSocket intruder;
  UdpServerThread server("127.0.0.1");
  UdpSocket client;
  doze_session_keys_t keys;

  client.SendTo(server.address(),
                MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, target.address(), &keys));
  ASSERT_TRUE(client.Receive(2000)) << "the hello got no answer";
  doze_crypto_t up;
  doze_crypto_t wrong;
  doze_crypto_init(&up, keys.key_up);
  doze_crypto_init(&wrong, keys.key_down);

  testing::internal::CaptureStderr();
  client.SendTo(server.address(), Seal(&wrong, Bytes("sealed the wrong way")));
  client.SendTo(server.address(), Seal(&up, Bytes("hi")));
  std::optional<Datagram> forwarded = target.Receive(2000);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->bytes, Bytes("hi"));
  EXPECT_FALSE(target.Receive(kQuiet));

  // Only the target may answer through the channel's socket.
  intruder.SendTo(Sa(forwarded->from), Bytes("intruder"));
  target.SendTo(Sa(forwarded->from), Bytes("back"));
  std::optional<Datagram> reply = client.Receive(2000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Open(keys.key_down, reply->bytes), Bytes("back"));
  EXPECT_FALSE(client.Receive(kQuiet));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("does not open, dropped: -4090 illegal byte sequence"), std::string::npos)
      << log;
  EXPECT_NE(log.find("not its peer, dropped"), std::string::npos) << log;
}

TEST(UdpServerChannelTest, NewHelloFromTheSameAddressReplacesTheChannelAndItsKeys) {
  UdpSocket target;
  UdpServerThread server("127.0.0.1");
  UdpSocket client;
  doze_session_keys_t old_keys;
  doze_session_keys_t new_keys;

  client.SendTo(server.address(),
                MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, target.address(), &old_keys));
  ASSERT_TRUE(client.Receive(2000));
  client.SendTo(server.address(),
                MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, target.address(), &new_keys));
  ASSERT_TRUE(client.Receive(2000));

  doze_crypto_t old_up;
  doze_crypto_t new_up;
  doze_crypto_init(&old_up, old_keys.key_up);
  doze_crypto_init(&new_up, new_keys.key_up);
  client.SendTo(server.address(), Seal(&old_up, Bytes("old")));
  client.SendTo(server.address(), Seal(&new_up, Bytes("new")));
  std::optional<Datagram> forwarded = target.Receive(2000);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->bytes, Bytes("new"));
  EXPECT_FALSE(target.Receive(kQuiet));
}

// A captured channel: its hello and a datagram, replayed as they were and from another port.
TEST(UdpServerReplayTest, ReplayedCountersAndHellosForwardNothingAgain) {
  UdpSocket target;
  UdpServerThread server("127.0.0.1");
  UdpSocket client;
  UdpSocket attacker;
  doze_session_keys_t keys;
  const std::vector<uint8_t> hello =
      MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, target.address(), &keys);
  client.SendTo(server.address(), hello);
  ASSERT_TRUE(client.Receive(2000));
  doze_crypto_t up;
  doze_crypto_init(&up, keys.key_up);
  const std::vector<uint8_t> first = Seal(&up, Bytes("first"));
  const std::vector<uint8_t> second = Seal(&up, Bytes("second"));

  testing::internal::CaptureStderr();
  client.SendTo(server.address(), second);
  client.SendTo(server.address(), first);  // late, but inside the window: taken once
  client.SendTo(server.address(), second);
  client.SendTo(server.address(), first);
  attacker.SendTo(server.address(), hello);
  attacker.SendTo(server.address(), first);
  std::vector<std::vector<uint8_t>> forwarded;
  while (std::optional<Datagram> got = target.Receive(kQuiet)) forwarded.push_back(got->bytes);
  EXPECT_FALSE(attacker.Receive(0)) << "the replayed hello was answered";
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(forwarded, (std::vector<std::vector<uint8_t>>{Bytes("second"), Bytes("first")}));
  EXPECT_NE(log.find("replays counter 2, dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("replays counter 1, dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("Channel hello from 127.0.0.1:" +
                     std::to_string(testing_support::PortOf(
                         *reinterpret_cast<const sockaddr_storage*>(attacker.address()))) +
                     " replayed, refused"),
            std::string::npos)
      << log;
}

// A ping as a client that pads with zero sends it: the same bytes every time.
std::vector<uint8_t> FixedPing() {
  const doze_credential_t credential = Builtin();
  doze_session_keys_t keys;
  std::vector<uint8_t> wire = MakeHello(credential, DOZE_HELLO_PING, 0, nullptr, &keys);
  uint8_t plain[DOZE_SESSION_KEYS_SEALED_SIZE] = {};
  doze_crypto_t ctx;
  doze_crypto_init(&ctx, credential.key);
  EXPECT_EQ(doze_crypto_encode(&ctx, plain, sizeof(plain), wire.data() + DOZE_HELLO_SESSION_OFFSET,
                               DOZE_HELLO_SESSION_BLOCK_SIZE),
            DOZE_HELLO_SESSION_BLOCK_SIZE);
  return wire;
}

// A captured ping sent again, from its port or another: a replay gets no answer, so that a prober
// cannot make the server show itself with it. Pings padded with zero cannot be told from their
// replays and are always answered.
struct PingReplayCase {
  const char* name;
  bool fixed_padding;
  bool same_port;
  bool answered;
};

class UdpServerPingReplay : public testing::TestWithParam<PingReplayCase> {};

TEST_P(UdpServerPingReplay, IsAnsweredOnlyWhenItCannotBeToldFromTheOriginal) {
  const PingReplayCase& c = GetParam();
  UdpServerThread server("127.0.0.1");
  UdpSocket pinger;
  UdpSocket prober;
  doze_session_keys_t keys;
  const std::vector<uint8_t> ping =
      c.fixed_padding ? FixedPing() : MakeHello(Builtin(), DOZE_HELLO_PING, 0, nullptr, &keys);
  pinger.SendTo(server.address(), ping);
  ASSERT_TRUE(pinger.Receive(2000)) << "the original was not answered";
  UdpSocket& replayer = c.same_port ? pinger : prober;
  replayer.SendTo(server.address(), ping);
  EXPECT_EQ(replayer.Receive(kQuiet).has_value(), c.answered);
}

INSTANTIATE_TEST_SUITE_P(Pings, UdpServerPingReplay,
                         testing::Values(PingReplayCase{"FromItsPort", false, true, false},
                                         PingReplayCase{"FromAnotherPort", false, false, false},
                                         PingReplayCase{"ZeroPaddedFromAnotherPort", true, false,
                                                        true}),
                         testing_support::CaseName());

// A thousand datagrams of junk write a handful of lines, not a thousand.
TEST(UdpServerLogTest, JunkDatagramsAreLoggedAtAFewLinesASecond) {
  UdpServerThread server("127.0.0.1");
  UdpSocket prober;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; i++) prober.SendTo(server.address(), std::vector<uint8_t>(40, 0x1A));
  // The kernel may have dropped some of the burst, a ping among them: ask until answered.
  doze_session_keys_t keys;
  bool answered = false;
  for (int i = 0; i < 50 && !answered; i++) {
    prober.SendTo(server.address(), MakeHello(Builtin(), DOZE_HELLO_PING, 0, nullptr, &keys));
    answered = prober.Receive(100).has_value();
  }
  EXPECT_TRUE(answered) << "the junk held the server up";
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2 * DOZE_LOG_LIMIT_BURST) << log;
}

// When a channel ends, one line says what went through it: the client, the target or resolver,
// the payload bytes each way and how long it lived.
struct RelayLineCase {
  const char* name;
  int type;
  const char* kind;
};

class UdpServerRelayLine : public testing::TestWithParam<RelayLineCase> {};

TEST_P(UdpServerRelayLine, ChannelEndWritesOneLine) {
  const RelayLineCase& c = GetParam();
  UdpSocket peer;  // the target, or the resolver
  UdpSocket client;
  std::string log;
  {
    UdpServerThread server("127.0.0.1", c.type == DOZE_HELLO_DNS ? peer.address() : nullptr);
    doze_session_keys_t keys;
    client.SendTo(server.address(), MakeHello(Builtin(), c.type, 1, peer.address(), &keys));
    if (c.type == DOZE_HELLO_CONNECT) {
      ASSERT_TRUE(client.Receive(2000));
    }
    doze_crypto_t up;
    doze_crypto_init(&up, keys.key_up);
    testing::internal::CaptureStderr();
    client.SendTo(server.address(), Seal(&up, Bytes("query")));
    std::optional<Datagram> forwarded = peer.Receive(2000);
    ASSERT_TRUE(forwarded);
    peer.SendTo(Sa(forwarded->from), Bytes("answer!"));
    ASSERT_TRUE(client.Receive(2000));
  }
  log = testing::internal::GetCapturedStderr();
  auto port = [](const sockaddr* addr) {
    return std::to_string(
        testing_support::PortOf(*reinterpret_cast<const sockaddr_storage*>(addr)));
  };
  const std::string expected = std::string("relay ") + c.kind +
                               " from=127.0.0.1:" + port(client.address()) +
                               " to=127.0.0.1:" + port(peer.address()) + " up=5 down=7 ms=";
  EXPECT_EQ(log.rfind(expected, 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpServerRelayLine,
                         testing::Values(RelayLineCase{"Datagrams", DOZE_HELLO_CONNECT, "udp"},
                                         RelayLineCase{"Dns", DOZE_HELLO_DNS, "dns"}),
                         testing_support::CaseName());

// Last in this file: the relay lines of a flood use up the second's budget of relay lines, which
// the tests of relay lines above need.
// Floods of valid channel hellos far beyond a small server's caps, each from many ports: the
// idlest channels make room (the flooder's own, where it is one address), and a real client that
// opens a channel during the flood is served. A victim's captured hello and datagram, replayed
// after the flood, open and forward nothing.
struct UdpFloodCase {
  const char* name;
  int hellos;
  int sources;  // the flood comes from 127.0.0.2 onwards, this many addresses
};

class UdpServerFlood : public testing::TestWithParam<UdpFloodCase> {};

TEST_P(UdpServerFlood, ARealClientIsServedAndAVictimsHelloStaysRefused) {
  const UdpFloodCase& c = GetParam();
  constexpr int kChannels = 64;
  UdpResponder echo;
  UdpServerThread server("127.0.0.1", nullptr, true, kChannels, 16);
  doze_session_keys_t keys;

  // The victim's channel, captured: its hello and one datagram.
  UdpSocket victim;
  const std::vector<uint8_t> victim_hello =
      MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, echo.address(), &keys);
  victim.SendTo(server.address(), victim_hello);
  ASSERT_TRUE(victim.Receive(2000));
  doze_crypto_t victim_up;
  doze_crypto_init(&victim_up, keys.key_up);
  const std::vector<uint8_t> victim_datagram = Seal(&victim_up, Bytes("once"));
  victim.SendTo(server.address(), victim_datagram);
  ASSERT_TRUE(victim.Receive(2000));

  testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<UdpSocket>> flood;
  for (int i = 0; i < c.hellos; i++) {
    flood.push_back(std::make_unique<UdpSocket>("127.0.0." + std::to_string(2 + i % c.sources)));
    flood.back()->SendTo(server.address(),
                         MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, echo.address(), &keys));
    // Paced by the answers, so that the kernel drops none of the burst.
    ASSERT_TRUE(flood.back()->Receive(2000)) << "flood hello " << i;
  }

  UdpSocket client;
  client.SendTo(server.address(),
                MakeHello(Builtin(), DOZE_HELLO_CONNECT, 1, echo.address(), &keys));
  ASSERT_TRUE(client.Receive(2000)) << "the real client's hello got no answer";
  doze_crypto_t up;
  doze_crypto_init(&up, keys.key_up);
  client.SendTo(server.address(), Seal(&up, Bytes("real")));
  std::optional<Datagram> reply = client.Receive(2000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Open(keys.key_down, reply->bytes), Bytes("real"));

  // The victim's channel was the idlest and went; its captured hello and datagram replayed from
  // another port open nothing. The ping's answer comes after whatever they brought.
  UdpSocket attacker;
  attacker.SendTo(server.address(), victim_hello);
  attacker.SendTo(server.address(), victim_datagram);
  doze_session_keys_t ping_keys;
  attacker.SendTo(server.address(), MakeHello(Builtin(), DOZE_HELLO_PING, 0, nullptr, &ping_keys));
  std::optional<Datagram> answer = attacker.Receive(2000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, std::vector<uint8_t>{DOZE_HELLO_PING}) << "the replayed hello opened";
  EXPECT_EQ(echo.answered(), 2) << "the echo took more than the victim's and the client's";
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(c.sources == 1 ? "holds 16 channels, closing its idlest"
                                    : "64 channels open, closing the idlest"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" replayed, refused"), std::string::npos) << log;
  // Every channel ends with a relay line, yet the flood writes a bounded number of them.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 400) << log;
}

INSTANTIATE_TEST_SUITE_P(Floods, UdpServerFlood,
                         testing::Values(UdpFloodCase{"FromOneAddress", 1000, 1},
                                         UdpFloodCase{"FromManyAddresses", 2000, 20}),
                         testing_support::CaseName());

}  // namespace
