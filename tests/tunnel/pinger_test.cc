// The pinger against a test socket that plays the server.
#include "doze/pinger.h"
#include "doze/hello.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::Datagram;
using testing_support::UdpSocket;
using Clock = std::chrono::steady_clock;

// One callback from the pinger, stamped with its arrival time so tests can measure how long a
// result took.
struct Result {
  uint64_t token;
  sockaddr_storage address;
  int32_t rtt_ms;
  Clock::time_point at;
};

// A running pinger whose results are recorded; closing it asserts that its loop drained.
class PingerTest : public testing::Test {
 protected:
  // Each test starts with the pinger initialized and running; a failed init ends the test before
  // run is tried.
  void SetUp() override {
    ASSERT_EQ(doze_pinger_init(&pinger_), 0);
    ASSERT_EQ(doze_pinger_run(&pinger_), 0);
  }
  void TearDown() override { Close(); }

  // closed_ lets a test close early without TearDown closing a second time.
  void Close() {
    if (closed_) return;
    closed_ = true;
    doze_pinger_close(&pinger_);
    std::vector<uint8_t> bytes(sizeof(pinger_));
    memcpy(bytes.data(), &pinger_, sizeof(pinger_));
    // Close must leave every byte of the pinger set to 0xFF.
    EXPECT_EQ(bytes, std::vector<uint8_t>(sizeof(pinger_), 0xFF));
  }

  void Ping(uint64_t token, const UdpSocket& server) {
    // Results come back through OnResult, with this fixture as the user pointer.
    ASSERT_EQ(doze_pinger_ping(&pinger_, token, server.address(), &PingerTest::OnResult, this), 0);
  }

  // The hello of one ping, checked, with the address it came from.
  Datagram ExpectHello(UdpSocket& server) {
    // Waits up to two seconds for the hello; when none came, the failure is recorded and an empty
    // Datagram is returned.
    std::optional<Datagram> hello = server.Receive(2000);
    EXPECT_TRUE(hello);
    if (!hello) return {};
    EXPECT_EQ(hello->bytes.size(), static_cast<size_t>(DOZE_HELLO_SIZE));
    EXPECT_EQ(hello->bytes[0], DOZE_HELLO_PING);
    return *hello;
  }

  bool WaitForResults(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting and after each notify, so results that arrived
    // earlier count too.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return results_.size() >= count; });
  }

  std::vector<Result> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

  // results_ is only touched under the mutex, because WaitForResults and Results read it from the
  // test thread.
  static void OnResult(uint64_t token, const sockaddr* address, int32_t rtt_ms, void* user) {
    auto* self = static_cast<PingerTest*>(user);
    Result result{token, {}, rtt_ms, Clock::now()};
    // Copies only the size for the address's family, so the rest of the zeroed storage stays zero.
    memcpy(&result.address, address,
           address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->results_.push_back(result);
    self->changed_.notify_all();
  }

  doze_pinger_t pinger_;
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

// One answer from the fake server; its size decides whether the pinger takes it as a pong.
struct AnswerCase {
  std::string name;
  const char* loopback;
  size_t answer_size;
  bool counts;  // whether the answer is a pong
};

class PingerAnswerTest : public PingerTest, public testing::WithParamInterface<AnswerCase> {};

// The sizes mark the bound: answers of 1 and 128 bytes are pongs, and 129 bytes is dropped as
// truncated.
INSTANTIATE_TEST_SUITE_P(Answers, PingerAnswerTest,
                         testing::Values(AnswerCase{"one_byte", "127.0.0.1", 1, true},
                                         AnswerCase{"one_byte_ipv6", "::1", 1, true},
                                         AnswerCase{"largest", "127.0.0.1", 128, true},
                                         AnswerCase{"truncated", "127.0.0.1", 129, false}),
                         testing_support::CaseName());

TEST_P(PingerAnswerTest, AnswerGivesTheRoundTripOrIsDroppedWhenTruncated) {
  UdpSocket server(GetParam().loopback);
  // Captured from before the ping's socket exists: the capture's descriptors then never reuse one
  // the loop thread closed, which the thread sanitizer would take for a race.
  testing::internal::CaptureStderr();
  const Clock::time_point start = Clock::now();
  Ping(42, server);
  Datagram hello = ExpectHello(server);

  // The answer goes back to the address the hello came from, filled with 0x55 bytes up to the
  // case's size.
  server.SendTo(reinterpret_cast<const sockaddr*>(&hello.from),
                std::vector<uint8_t>(GetParam().answer_size, 0x55));
  ASSERT_TRUE(WaitForResults(1, 3000));
  const std::string log = testing::internal::GetCapturedStderr();

  std::vector<Result> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].token, 42u);
  // The reported address must equal the server's over its family's sockaddr size, and a loopback
  // that starts with ':' is IPv6.
  EXPECT_EQ(0, memcmp(&results[0].address, server.address(),
                      GetParam().loopback[0] == ':' ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
  if (GetParam().counts) {
    EXPECT_GE(results[0].rtt_ms, 0);
    EXPECT_LT(results[0].rtt_ms, 500);
    // An accepted pong logs nothing.
    EXPECT_EQ(log, "");
  } else {
    // A dropped answer leaves the ping to time out, so -1 arrives no sooner than about a second
    // after the ping.
    EXPECT_EQ(results[0].rtt_ms, -1);
    EXPECT_GE(results[0].at - start, std::chrono::milliseconds(950));
    EXPECT_NE(log.find("Received truncated UDP pong packet, dropping."), std::string::npos) << log;
  }
}

// No answer is ever sent; the -1 result must come between 950 and 1500 ms after the ping, and only
// once.
TEST_F(PingerTest, SilentServerGivesMinusOneAfterAboutASecond) {
  UdpSocket server;
  const Clock::time_point start = Clock::now();
  Ping(7, server);
  ExpectHello(server);

  ASSERT_TRUE(WaitForResults(1, 3000));
  std::vector<Result> results = Results();
  EXPECT_EQ(results[0].rtt_ms, -1);
  EXPECT_GE(results[0].at - start, std::chrono::milliseconds(950));
  EXPECT_LT(results[0].at - start, std::chrono::milliseconds(1500));
  // A further 200 ms brings no second result for the same ping.
  EXPECT_FALSE(WaitForResults(2, 200));
}

TEST_F(PingerTest, TokenInFlightIsDroppedAndFreeAgainAfterItsResult) {
  UdpSocket server;
  Ping(7, server);
  // The second request reuses token 7 while the first is still waiting, so it must be dropped
  // rather than sent.
  Ping(7, server);
  Datagram hello = ExpectHello(server);
  // Nothing received within 200 ms shows that only one hello went out.
  EXPECT_FALSE(server.Receive(200)) << "the second request made a second ping";
  server.SendTo(reinterpret_cast<const sockaddr*>(&hello.from), {1});
  ASSERT_TRUE(WaitForResults(1, 2000));

  // Once token 7 has its result, the same token is accepted again and sends a new hello.
  Ping(7, server);
  hello = ExpectHello(server);
  server.SendTo(reinterpret_cast<const sockaddr*>(&hello.from), {1});
  ASSERT_TRUE(WaitForResults(2, 2000));
  EXPECT_FALSE(WaitForResults(3, 200));
  // Both results are round trips, not timeouts.
  for (const Result& result : Results()) EXPECT_GE(result.rtt_ms, 0);
}

TEST_F(PingerTest, StopWithPingsInFlightReportsNothing) {
  UdpSocket server;
  for (uint64_t token = 1; token <= 3; token++) Ping(token, server);
  for (int i = 0; i < 3; i++) ExpectHello(server);

  // Three unanswered pings are stopped; OnResult must never run, which is checked after Close.
  doze_pinger_stop(&pinger_);
  Close();
  EXPECT_TRUE(Results().empty());
}

// Requests from host threads while stop closes the pings in flight: each is either served or
// dropped, and nothing outlives the pinger (the sanitizers watch).
TEST_F(PingerTest, PingsRequestedWhileStopRunsAreDroppedCleanly) {
  UdpSocket silent;
  std::vector<std::thread> requesters;
  for (uint64_t t = 0; t < 3; t++) {
    // Three threads each request 300 pings with distinct tokens t*1000+i while stop runs, and each
    // call must still return 0.
    requesters.emplace_back([this, &silent, t] {
      for (uint64_t i = 0; i < 300; i++) {
        EXPECT_EQ(
            doze_pinger_ping(&pinger_, t * 1000 + i, silent.address(), &PingerTest::OnResult, this),
            0);
      }
    });
  }
  // The short sleep lets some requests land before stop begins and others after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  doze_pinger_stop(&pinger_);
  for (auto& requester : requesters) requester.join();
  Close();
}

}  // namespace
