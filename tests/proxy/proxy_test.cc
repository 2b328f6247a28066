// The orchestrator's order and its failure table, over the recording driver interface.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/request.h"
#include "tests/proxy/recording_driver.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"

namespace {

// Ping results as the pinger's thread reports them.
class PingResults {
 public:
  // Runs on the pinger's thread, so each result is appended under the mutex and every waiter is
  // woken; the address is ignored.
  static void OnPing(uint64_t subscription, const sockaddr* /*address*/, int32_t rtt_ms,
                     void* user) {
    auto* self = static_cast<PingResults*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->results_.emplace_back(subscription, rtt_ms);
    self->changed_.notify_all();
  }

  // The round trip of `subscription`, or -2 when it did not come within two seconds.
  int32_t WaitFor(uint64_t subscription) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The -2 sentinel stays in place when no result for the subscription arrives before the
    // two-second wait ends.
    int32_t rtt = -2;
    // Every wakeup rescans all results, and the last entry for the subscription wins; after a
    // timeout the predicate is checked once more.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] {
      for (const auto& [number, ms] : results_) {
        if (number == subscription) rtt = ms;
      }
      return rtt != -2;
    });
    return rtt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint64_t, int32_t>> results_;
};

// Each call gets a fresh, empty filter store; the driver name shows up in the failure messages, as
// the next test shows.
std::unique_ptr<Proxy> InitProxy(int& result, std::string& message) {
  return Proxy::Init(std::make_shared<filter::Store>(), "zudere", result, message);
}

TEST(ProxyInit, MissingDriverFailsWithItsMessageAndLeavesNothingRunning) {
  recording_driver::Reset();
  // With the driver's start refused, Init returns null and result 3, and logs only the Packet Init
  // line. The driver is still stopped exactly once.
  recording_driver::AnswerStart(nfapi::FAIL);
  testing_support::StderrCapture log;
  int result = -1;
  std::string message;
  EXPECT_EQ(InitProxy(result, message), nullptr);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(message, "Unable to initialise zudere driver: FAIL");
  EXPECT_EQ(log.Take(), "Packet Init\n");
  EXPECT_EQ(recording_driver::Recorded().stops, 1);
}

TEST(ProxyStart, RefusedRuleIsLoggedAndReported) {
  recording_driver::Reset();
  // The refused rule surfaces as result 3 from Start, with Datagrams named both in the returned
  // message and in the logged ERROR line.
  recording_driver::AnswerRule(2, nfapi::FAIL);
  int result = -1;
  std::string message;
  auto proxy = InitProxy(result, message);
  ASSERT_NE(proxy, nullptr) << message;
  testing_support::StderrCapture log;
  EXPECT_EQ(proxy->Start(message), 3);
  EXPECT_EQ(message, "Unable to run Datagrams: FAIL");
  EXPECT_EQ(log.Take(), "ERROR: Failed to initialise Packet: Unable to run Datagrams: FAIL\n");
  proxy->Stop();
}

// Pings go to a location server on loopback.
TEST(ProxyLifecycle, PingerRunsFromInitToDestruction) {
  recording_driver::Reset();
  testing_support::ServerThread server;
  const std::shared_ptr<const util::Address> address =
      util::Address::FromSockaddr(testing_support::Sa(server.address4()));
  PingResults pings;
  int result = -1;
  std::string message;
  auto proxy = InitProxy(result, message);
  ASSERT_NE(proxy, nullptr) << message;
  EXPECT_EQ(result, 0);

  // Pinging works right after Init, before Start.
  proxy->Ping(1, *address, PingResults::OnPing, &pings);
  EXPECT_GE(pings.WaitFor(1), 0);
  ASSERT_EQ(proxy->Start(message), 0) << message;
  // Start installs four rules; Stop clears them once, yet pings still answer after Stop.
  EXPECT_EQ(recording_driver::Recorded().rules.size(), 4u);
  proxy->Stop();
  EXPECT_EQ(recording_driver::Recorded().clears, 1);
  proxy->Ping(2, *address, PingResults::OnPing, &pings);
  EXPECT_GE(pings.WaitFor(2), 0);

  // A connection redirected but never arrived is forgotten with the proxy.
  proxy::GlobalRequests->Add(*address, address, address);
  // The driver is only stopped when the proxy is destroyed, and destruction also empties the
  // global request table.
  EXPECT_EQ(recording_driver::Recorded().stops, 0);
  proxy.reset();
  EXPECT_EQ(recording_driver::Recorded().stops, 1);
  EXPECT_EQ(proxy::GlobalRequests->Size(), 0u);
}

}  // namespace
