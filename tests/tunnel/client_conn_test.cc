// The TCP connection end to end on loopback: the test plays the application, the host, the
// target and, where the case needs an odd one, the location server.
#include "doze/errors.h"
#include "doze/hello.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/loopback.h"
#include "tests/support/no_descriptors_left.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"

namespace {

using testing_support::ConnectTo;
using testing_support::Loopback4;
using testing_support::Loopback6;
using testing_support::RecvExactly;
using testing_support::RecvStream;
using testing_support::RecvToEnd;
using testing_support::SendAll;
using testing_support::SendStream;
using testing_support::ServerThread;
using testing_support::StderrCapture;
using testing_support::StreamHash;
using testing_support::TcpPeer;
using testing_support::TunnelHost;

constexpr int kCloseWaitMs = 10000;
constexpr auto kPeerWait = std::chrono::seconds(60);

std::string Format(const char* format, const void* conn) {
  char text[160];
  std::snprintf(text, sizeof(text), format, conn);
  return text;
}

struct RelayCase {
  const char* name;
  bool listener6;
  bool server6;
  bool target6;
  TunnelHost::Answer answer;
};

class ClientConnRelay : public testing::TestWithParam<RelayCase> {};

TEST_P(ClientConnRelay, BytesReachTheTargetAndComeBack) {
  const RelayCase& c = GetParam();
  ServerThread server;
  TcpPeer target(testing_support::Echo, c.target6 ? Loopback6() : Loopback4());
  TunnelHost host;
  host.server = c.server6 ? server.address6() : server.address4();
  host.target = target.address();
  host.answer = c.answer;
  ASSERT_EQ(host.Run(), 0);

  StderrCapture log;
  const int app = ConnectTo(c.listener6 ? host.Listener6() : host.Listener4());
  ASSERT_GE(app, 0);
  const std::string message = "through the tunnel and back";
  ASSERT_TRUE(SendAll(app, message.data(), message.size()));
  std::string echoed(message.size(), '\0');
  ASSERT_TRUE(RecvExactly(app, echoed.data(), echoed.size()));
  EXPECT_EQ(echoed, message);
  close(app);

  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Close();
  EXPECT_EQ(testing_support::WithoutRelayLines(log.Take()), "");
  EXPECT_EQ(host.get_settings_calls(), 1);
  EXPECT_EQ(host.conn_closed_calls(), 1);
  EXPECT_EQ(target.accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, ClientConnRelay,
                         testing::Values(RelayCase{"AllIpv4", false, false, false,
                                                   TunnelHost::Answer::kInline},
                                         RelayCase{"AllIpv6AnsweredFromAnotherThread", true, true,
                                                   true, TunnelHost::Answer::kFromThread},
                                         RelayCase{"Ipv4ListenerToIpv6Target", false, false, true,
                                                   TunnelHost::Answer::kInline}),
                         testing_support::CaseName());

// The application and the target each send `total` bytes while they read the other's; every byte
// must arrive intact. With `starve`, the process has no descriptor left once the connection is
// up, so no pipe can be had for a bulk transfer. Returns what was logged meanwhile.
std::string StreamBothWays(size_t total, bool starve) {
  std::promise<uint64_t> target_got;
  std::promise<uint64_t> target_sent;
  // The target starts only with the application, so that nothing is relayed before descriptors
  // are made short.
  std::promise<void> start;
  std::shared_future<void> started = start.get_future().share();
  ServerThread server;
  TcpPeer target([&](int fd) {
    started.wait();
    std::thread sender([&] { target_sent.set_value(SendStream(fd, 2, total)); });
    target_got.set_value(RecvStream(fd, total));
    sender.join();
    RecvToEnd(fd);  // until the application is done too
    close(fd);
  });
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  EXPECT_EQ(host.Run(), 0);

  StderrCapture log;
  const int app = ConnectTo(host.Listener4());
  EXPECT_GE(app, 0);
  {
    std::optional<testing_support::NoDescriptorsLeft> starved;
    if (starve) {
      while (target.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      starved.emplace();
    }
    start.set_value();
    uint64_t app_sent = 0;
    std::thread sender([&] { app_sent = SendStream(app, 1, total); });
    const uint64_t app_got = RecvStream(app, total);
    sender.join();
    auto got = target_got.get_future();
    EXPECT_EQ(got.wait_for(kPeerWait), std::future_status::ready);
    EXPECT_EQ(app_sent, StreamHash(1, total));
    EXPECT_EQ(got.get(), StreamHash(1, total));
    EXPECT_EQ(target_sent.get_future().get(), StreamHash(2, total));
    EXPECT_EQ(app_got, StreamHash(2, total));
  }
  close(app);
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Close();
  EXPECT_EQ(host.conn_closed_calls(), 1);
  return log.Take();
}

TEST(ClientConnStream, SixtyFourMebibytesArriveIntactBothWays) {
  const std::string log = StreamBothWays(64u << 20, false);
  EXPECT_EQ(log.find("goes on through buffers"), std::string::npos) << log;
}

TEST(ClientConnStream, WithNoPipeToBeHadGoesOnThroughBuffers) {
  // The sanitizers take a pipe for a moment to check a type they meet for the first time: with
  // no descriptor left that check would fail, so a first stream with room introduces them.
  StreamBothWays(4u << 20, false);
  const std::string log = StreamBothWays(4u << 20, true);
  EXPECT_NE(log.find("goes on through buffers: -24 too many open files\n"), std::string::npos)
      << log;
}

// A target that resets in the middle of a bulk transfer ends that connection only: the
// application sees its end, and the next connection is served.
TEST(ClientConnStream, ATargetResetInABulkTransferEndsOnlyItsConnection) {
  TcpPeer target([](int fd) {
    std::vector<char> half(2u << 20);
    RecvExactly(fd, half.data(), half.size());
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
  });
  ServerThread server;
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  StderrCapture log;
  for (int round = 1; round <= 2; round++) {
    const int app = ConnectTo(host.Listener4());
    ASSERT_GE(app, 0);
    std::thread sender([app] { SendStream(app, 1, 64u << 20); });
    RecvToEnd(app);
    shutdown(app, SHUT_RDWR);
    sender.join();
    close(app);
    EXPECT_TRUE(host.WaitClosed(round, kCloseWaitMs));
  }
  host.Close();
  EXPECT_EQ(host.conn_closed_calls(), 2);
  EXPECT_EQ(target.accepted(), 2);
  // The server's end may reach the client as a reset, told as the server side's, as it would be
  // whichever way the bytes were relayed. A reset that follows the server's end of stream finds
  // the socket half-closed, and the kernel reports it as a broken pipe rather than a reset.
  std::istringstream lines(testing_support::WithoutRelayLines(log.Take()));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.find(" upstream read error: -104 ") != std::string::npos ||
                line.find(" upstream read error: -32 ") != std::string::npos ||
                line.find(" write 1 operation failed: 0 -") != std::string::npos)
        << line;
  }
}

// The most one TCP socket of this machine buffers, receiving and sending: the third field of
// tcp_rmem plus that of tcp_wmem.
size_t SocketBufferCeiling() {
  size_t ceiling = 0;
  for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream limits(path);
    size_t low = 0, initial = 0, high = 0;
    limits >> low >> initial >> high;
    ceiling += high;
  }
  return ceiling;
}

// One end writes far more than every socket buffer on the way can hold while the other end does
// not read: the writer must stall well short of the total, then finish intact once reading
// starts. The total is twice what the three connections on the way (application, tunnel, target)
// could buffer at their kernel's limits, which autotuning reaches on a busy machine.
struct PressureCase {
  const char* name;
  bool application_sends;
};

class ClientConnBackPressure : public testing::TestWithParam<PressureCase> {};

TEST_P(ClientConnBackPressure, AReaderThatStopsHoldsTheWriterBack) {
  const size_t total = std::max<size_t>(96u << 20, 2 * 3 * SocketBufferCeiling());
  constexpr uint64_t kSeed = 7;
  const bool app_sends = GetParam().application_sends;
  std::atomic<size_t> progress{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<uint64_t> target_result;

  ServerThread server;
  TcpPeer target([&](int fd) {
    if (app_sends) {
      released.wait();
      target_result.set_value(RecvStream(fd, total));
    } else {
      target_result.set_value(SendStream(fd, kSeed, total, &progress));
    }
    RecvToEnd(fd);
    close(fd);
  });
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  uint64_t app_sent = 0;
  std::thread sender;
  if (app_sends) sender = std::thread([&] { app_sent = SendStream(app, kSeed, total, &progress); });

  const size_t stalled_at = testing_support::WaitForStall(progress, 500, 60000);
  EXPECT_GT(stalled_at, 0u);
  EXPECT_LT(stalled_at, total / 2) << "the writer was never held back";
  release.set_value();

  uint64_t app_got = 0;
  if (app_sends) {
    sender.join();
  } else {
    app_got = RecvStream(app, total);
  }
  auto result = target_result.get_future();
  ASSERT_EQ(result.wait_for(kPeerWait), std::future_status::ready);
  close(app);

  EXPECT_EQ(result.get(), StreamHash(kSeed, total));
  EXPECT_EQ(app_sends ? app_sent : app_got, StreamHash(kSeed, total));
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Close();
  EXPECT_EQ(host.conn_closed_calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Directions, ClientConnBackPressure,
                         testing::Values(PressureCase{"TowardsTheServer", true},
                                         PressureCase{"TowardsTheApplication", false}),
                         testing_support::CaseName());

// The sending end writes and ends at once while the reading end is slow: what was sent before
// the end must all arrive, not be dropped with the connection.
class ClientConnTail : public testing::TestWithParam<PressureCase> {};

TEST_P(ClientConnTail, BytesSentJustBeforeTheEndAllArrive) {
  // More than every socket buffer on the way holds, so the end arrives while the client still
  // has bytes queued.
  constexpr size_t kTotal = 48u << 20;
  constexpr uint64_t kSeed = 11;
  constexpr auto kSlowRead = std::chrono::microseconds(2000);
  const bool app_sends = GetParam().application_sends;
  std::promise<uint64_t> target_result;
  ServerThread server;
  TcpPeer target([&](int fd) {
    if (app_sends) {
      target_result.set_value(RecvStream(fd, kTotal, kSlowRead));
      RecvToEnd(fd);
    } else {
      target_result.set_value(SendStream(fd, kSeed, kTotal));
    }
    close(fd);
  });
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  uint64_t app_result = 0;
  if (app_sends) {
    app_result = SendStream(app, kSeed, kTotal);
  } else {
    app_result = RecvStream(app, kTotal, kSlowRead);
    bool eof = false;
    EXPECT_EQ(RecvToEnd(app, &eof), "");
    EXPECT_TRUE(eof);
  }
  close(app);
  auto result = target_result.get_future();
  ASSERT_EQ(result.wait_for(kPeerWait), std::future_status::ready);

  EXPECT_EQ(result.get(), StreamHash(kSeed, kTotal));
  EXPECT_EQ(app_result, StreamHash(kSeed, kTotal));
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Close();
  EXPECT_EQ(host.conn_closed_calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Directions, ClientConnTail,
                         testing::Values(PressureCase{"TowardsTheServer", true},
                                         PressureCase{"TowardsTheApplication", false}),
                         testing_support::CaseName());

// One end sends its part and shuts down its sending side, then reads the other's part: the end
// of stream is passed on through client and server as a shutdown, and the answer still comes
// back whole. Past 512 KiB the bytes go on through kernel pipes, and so does the end.
struct HalfCloseCase {
  const char* name;
  size_t request;          // the application's bytes
  size_t answer;           // the target's bytes
  bool target_ends_first;  // the target sends and shuts down first, then reads the request
};

class ClientConnHalfClose : public testing::TestWithParam<HalfCloseCase> {};

// Sends `sent` bytes of Stream(seed) and shuts down the sending side.
void SendAndEnd(int fd, uint64_t seed, size_t sent) {
  testing_support::SendStream(fd, seed, sent);
  shutdown(fd, SHUT_WR);
}

// Reads `expected` bytes and the end of stream after them: their hash, or 0 when the stream did
// not end there in order.
uint64_t RecvAndEnd(int fd, size_t expected) {
  const uint64_t got = RecvStream(fd, expected);
  return testing_support::EndOfStream(fd) == 0 ? got : 0;
}

TEST_P(ClientConnHalfClose, TheAnswerAfterAnEndOfStreamArrivesWhole) {
  const HalfCloseCase& c = GetParam();
  std::promise<uint64_t> target_got;
  ServerThread server;
  TcpPeer target([&](int fd) {
    if (c.target_ends_first) {
      SendAndEnd(fd, 2, c.answer);
      target_got.set_value(RecvAndEnd(fd, c.request));
    } else {
      target_got.set_value(RecvAndEnd(fd, c.request));
      SendAndEnd(fd, 2, c.answer);
    }
    close(fd);
  });
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  StderrCapture log;
  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  uint64_t app_got = 0;
  if (c.target_ends_first) {
    app_got = RecvAndEnd(app, c.answer);
    SendAndEnd(app, 1, c.request);
  } else {
    SendAndEnd(app, 1, c.request);
    app_got = RecvAndEnd(app, c.answer);
  }
  auto got = target_got.get_future();
  ASSERT_EQ(got.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_EQ(got.get(), StreamHash(1, c.request));
  EXPECT_EQ(app_got, StreamHash(2, c.answer));
  // Both ends were passed on: the connection ends by itself, before the application closes.
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  close(app);
  host.Close();
  EXPECT_EQ(testing_support::WithoutRelayLines(log.Take()), "");
  EXPECT_EQ(host.conn_closed_calls(), 1);
}

constexpr size_t kBulk = 2u << 20;  // past DOZE_TCP_SPLICE_AFTER_BYTES

INSTANTIATE_TEST_SUITE_P(
    Exchanges, ClientConnHalfClose,
    testing::Values(HalfCloseCase{"SmallAnswer", 100, 1000, false},
                    HalfCloseCase{"AnswerThroughPipes", 100, kBulk, false},
                    HalfCloseCase{"RequestAndAnswerThroughPipes", kBulk, kBulk, false},
                    HalfCloseCase{"EmptyRequest", 0, 1000, false},
                    HalfCloseCase{"TargetEndsFirst", 1000, 100, true},
                    HalfCloseCase{"TargetEndsFirstThroughPipes", kBulk, kBulk, true}),
    testing_support::CaseName());

// A reset on one end reaches the other end as a reset, never as an orderly end that would make a
// cut transfer look complete; with `half_closed`, the application had already ended its request.
struct ResetCase {
  const char* name;
  bool target_resets;
  size_t before;  // bytes the application sends, all read by the target, before the reset
  bool half_closed;
};

class ClientConnReset : public testing::TestWithParam<ResetCase> {};

TEST_P(ClientConnReset, ReachesTheOtherEndAsAReset) {
  const ResetCase& c = GetParam();
  std::promise<int> target_end;
  std::promise<void> read_all;
  std::promise<void> app_reset;
  std::shared_future<void> app_done = app_reset.get_future().share();
  ServerThread server;
  TcpPeer target([&](int fd) {
    RecvStream(fd, c.before);
    if (c.half_closed) testing_support::EndOfStream(fd);
    read_all.set_value();
    if (c.target_resets) {
      testing_support::CloseWithReset(fd);
      return;
    }
    app_done.wait();
    target_end.set_value(testing_support::EndOfStream(fd));
    close(fd);
  });
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  StderrCapture log;
  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  testing_support::SendStream(app, 1, c.before);
  if (c.half_closed) shutdown(app, SHUT_WR);
  read_all.get_future().wait();
  if (c.target_resets) {
    EXPECT_EQ(testing_support::EndOfStream(app), ECONNRESET);
    close(app);
  } else {
    testing_support::CloseWithReset(app);
    app_reset.set_value();
    auto end = target_end.get_future();
    ASSERT_EQ(end.wait_for(kPeerWait), std::future_status::ready);
    EXPECT_EQ(end.get(), ECONNRESET);
  }
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Close();
  EXPECT_EQ(host.conn_closed_calls(), 1);
  // A reset of the application's is its own business; the server's reset reaches the client as a
  // reset, or as a broken pipe on a socket that had passed the application's end on already.
  const std::string text = testing_support::WithoutRelayLines(log.Take());
  if (!c.target_resets) {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.find(" upstream read error: -104 ") != std::string::npos ||
                text.find(" upstream read error: -32 ") != std::string::npos ||
                text.find(" write 1 operation failed: ") != std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Resets, ClientConnReset,
    testing::Values(ResetCase{"ByTheTarget", true, 1000, false},
                    ResetCase{"ByTheTargetThroughPipes", true, kBulk, false},
                    ResetCase{"ByTheTargetAfterTheRequestEnded", true, 1000, true},
                    ResetCase{"ByTheApplication", false, 1000, false},
                    ResetCase{"ByTheApplicationThroughPipes", false, kBulk, false}),
    testing_support::CaseName());

// Ends that close both ways at once, as before ends were passed on: an application that closes
// right after its request, and a location server that closes the whole connection once the
// client's end of stream arrives. Neither leaves the connection open, and neither is logged.
TEST(ClientConnClosesBothWays, AnApplicationThatClosesAtOnceEndsTheConnection) {
  std::promise<uint64_t> target_got;
  ServerThread server;
  TcpPeer target([&](int fd) {
    target_got.set_value(RecvAndEnd(fd, 1000));
    SendAll(fd, "refused", 7);  // to an application that is gone
    close(fd);
  });
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  StderrCapture log;
  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  testing_support::SendStream(app, 1, 1000);
  close(app);
  auto got = target_got.get_future();
  ASSERT_EQ(got.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_EQ(got.get(), StreamHash(1, 1000));
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Close();
  EXPECT_EQ(testing_support::WithoutRelayLines(log.Take()), "");
  EXPECT_EQ(host.conn_closed_calls(), 1);
}

TEST(ClientConnClosesBothWays, AServerThatClosesBothWaysEndsTheConnection) {
  TcpPeer old_server([](int fd) {
    std::vector<uint8_t> hello(DOZE_HELLO_TARGET_SIZE);
    RecvExactly(fd, hello.data(), hello.size());
    SendAll(fd, DOZE_HELLO_REPLY, DOZE_HELLO_REPLY_SIZE);
    RecvToEnd(fd);
    close(fd);
  });
  TunnelHost host;
  host.server = old_server.address();
  host.target = Loopback4(4242);
  ASSERT_EQ(host.Run(), 0);

  StderrCapture log;
  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(SendAll(app, "request", 7));
  shutdown(app, SHUT_WR);
  EXPECT_EQ(testing_support::EndOfStream(app), 0);
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  close(app);
  host.Close();
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(host.conn_closed_calls(), 1);
}

// Every way a connection ends: what the application sees, and the one line logged, if any.
enum class Ending {
  kTargetNotFound,
  kServerRefuses,
  kServerHangsUp,
  kApplicationEnds,
  kServerEnds
};

struct EndingCase {
  const char* name;
  Ending ending;
  const char* received;  // by the application before end-of-file
  const char* warning;   // printf format with the connection's %p; empty for none
};

class ClientConnEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(ClientConnEnding, ClosesBothSidesWithItsMessage) {
  const EndingCase& c = GetParam();
  ServerThread server;
  TcpPeer target([&](int fd) {
    if (c.ending == Ending::kServerEnds) {
      // At once: these bytes may reach the client in one read with the server's reply.
      SendAll(fd, "bye", 3);
      close(fd);
      return;
    }
    testing_support::Echo(fd);
  });
  TcpPeer spy([](int fd) { close(fd); });  // a server that must never be reached
  TcpPeer hangs_up([](int fd) {            // reads the hello and ends without a word
    std::vector<uint8_t> hello(DOZE_HELLO_TARGET_SIZE);
    RecvExactly(fd, hello.data(), hello.size());
    close(fd);
  });
  TunnelHost host;
  switch (c.ending) {
    case Ending::kTargetNotFound:
      host.server = spy.address();
      break;
    case Ending::kServerRefuses:
      host.server = testing_support::RefusingAddress();
      host.target = target.address();
      break;
    case Ending::kServerHangsUp:
      host.server = hangs_up.address();
      host.target = target.address();
      break;
    default:
      host.server = server.address4();
      host.target = target.address();
      break;
  }
  ASSERT_EQ(host.Run(), 0);

  StderrCapture log;
  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  if (c.ending == Ending::kApplicationEnds) {
    char echoed;
    ASSERT_TRUE(SendAll(app, "x", 1));
    ASSERT_TRUE(RecvExactly(app, &echoed, 1));
    shutdown(app, SHUT_WR);
  }
  bool eof = false;
  EXPECT_EQ(RecvToEnd(app, &eof), c.received);
  EXPECT_TRUE(eof);
  close(app);

  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  const void* conn = host.last_conn();
  host.Close();
  const std::string text = testing_support::WithoutRelayLines(log.Take());
  if (c.warning[0] == '\0') {
    EXPECT_EQ(text, "");
  } else {
    testing_support::ExpectOneWarning(text, "client/client_conn.c", Format(c.warning, conn));
  }
  EXPECT_EQ(host.get_settings_calls(), 1);
  EXPECT_EQ(host.conn_closed_calls(), 1);
  EXPECT_EQ(spy.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClientConnEnding,
    testing::Values(EndingCase{"TargetNotFound", Ending::kTargetNotFound, "",
                               "Connection %p could not find target, closing"},
                    EndingCase{"ServerRefuses", Ending::kServerRefuses, "", "Connection %p failed"},
                    EndingCase{"ServerHangsUpWithoutReply", Ending::kServerHangsUp, "",
                               "Connection %p: the server ended before answering the hello: end "
                               "of file"},
                    EndingCase{"ApplicationEnds", Ending::kApplicationEnds, "", ""},
                    EndingCase{"ServerEnds", Ending::kServerEnds, "bye", ""}),
    testing_support::CaseName());

TEST(ClientConnEnding, StopClosesAConnectionStillWaitingForItsSettings) {
  TunnelHost host;
  host.answer = TunnelHost::Answer::kNever;
  ASSERT_EQ(host.Run(), 0);
  StderrCapture log;
  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  while (host.get_settings_calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  host.Close();
  bool eof = false;
  EXPECT_EQ(RecvToEnd(app, &eof), "");
  EXPECT_TRUE(eof);
  close(app);
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(host.conn_closed_calls(), 1);
}

// A location server played by the test, to look at the hello and to answer it late.
TEST(ClientConnHandshake, SendsTheSealedHelloAndDropsOnlyTheServersReply) {
  std::promise<std::vector<uint8_t>> hello_promise;
  std::promise<void> early_sent;
  std::shared_future<void> early = early_sent.get_future().share();
  std::promise<std::string> forwarded;
  TcpPeer fake_server([&](int fd) {
    std::vector<uint8_t> hello(DOZE_HELLO_TARGET_SIZE);
    RecvExactly(fd, hello.data(), hello.size());
    hello_promise.set_value(hello);
    early.wait();
    // Nothing of the application may arrive before the server has answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char probe;
    const bool premature = recv(fd, &probe, 1, MSG_DONTWAIT) > 0;
    // The reply and the target's first bytes in one write: only the reply may be dropped.
    const std::string answer = std::string(DOZE_HELLO_REPLY) + "first";
    SendAll(fd, answer.data(), answer.size());
    std::string payload(5, '\0');
    RecvExactly(fd, payload.data(), payload.size());
    forwarded.set_value(premature ? "premature" : payload);
    SendAll(fd, "late", 4);
    RecvToEnd(fd);
    close(fd);
  });
  TunnelHost host;
  host.server = fake_server.address();
  host.target = Loopback6(4242);
  ASSERT_EQ(host.Run(), 0);

  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(SendAll(app, "early", 5));
  early_sent.set_value();
  char reply[9];
  ASSERT_TRUE(RecvExactly(app, reply, sizeof(reply)));
  EXPECT_EQ(std::string(reply, sizeof(reply)), "firstlate");
  auto payload = forwarded.get_future();
  ASSERT_EQ(payload.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_EQ(payload.get(), "early");
  close(app);
  EXPECT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Close();

  const std::vector<uint8_t> wire = hello_promise.get_future().get();
  doze_credential_t credential;
  ASSERT_EQ(
      doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential),
      DOZE_CREDENTIAL_SIZE);
  doze_hello_t hello;
  ASSERT_EQ(doze_hello_parse(wire.data(), wire.size(), &hello), DOZE_HELLO_TARGET_SIZE);
  EXPECT_EQ(hello.type, DOZE_HELLO_CONNECT);
  doze_session_keys_t keys;
  ASSERT_EQ(doze_hello_open_session(&hello, credential.key, &keys), 0);
  EXPECT_EQ(keys.flag, 0);
  sockaddr_storage target{};
  ASSERT_EQ(doze_hello_open_target(&hello, credential.key, &target), 0);
  EXPECT_EQ(std::memcmp(&target, &host.target, sizeof(sockaddr_in6)), 0);
}

}  // namespace
