// A host that outpaces the loop, towards a server that never answers: the datagrams it cannot
// carry are dropped with a few counted warnings, and memory stays under a ceiling.
#include "doze/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/live_heap.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::LiveHeapBytes;

constexpr int kDatagrams = 100000;
constexpr int kFewChannels = 100;

// Spread over a few channels, or each for a channel of its own.
struct BurstCase {
  const char* name;
  int channels;
};

class ClientUdpBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(ClientUdpBurst, AHundredThousandDatagramsTowardsASilentServerStayUnderTheCeiling) {
  constexpr size_t kCeiling = 32u << 20;
  const int channels = GetParam().channels;
  testing_support::UdpSocket silent;
  const sockaddr_storage target = testing_support::Loopback4(9);
  testing_support::TunnelHost host;
  // Captured before the loop thread opens its first socket, so descriptors are never reused
  // under the capture.
  testing_support::StderrCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(host.Run(), 0);

  const size_t before = LiveHeapBytes();
  std::atomic<bool> done{false};
  size_t peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, LiveHeapBytes());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const std::vector<uint8_t> payload(100, 0x42);
  int queued = 0;
  int refused = 0;
  for (int i = 0; i < kDatagrams; i++) {
    const int r = host.SendUdp(static_cast<uint64_t>(i % channels), silent.address(),
                               testing_support::Sa(target), payload);
    if (r == 0) {
      queued++;
    } else {
      ASSERT_EQ(r, UV_ENOBUFS);
      refused++;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  sampler.join();
  host.Close();
  const std::string text = log.Take();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();

  std::printf("queued %d, refused %d, live heap peak %.1f MiB above the start\n", queued, refused,
              static_cast<double>(peak - before) / (1 << 20));
  EXPECT_LT(peak - before, kCeiling);
  // Which limit drops first depends on how fast the loop keeps up. Their warnings are limited per
  // second and process-wide, so only the first case of a run is sure to see one.
  if (GetParam().channels == kFewChannels) {
    EXPECT_NE(text.find("dropping"), std::string::npos) << text;
  }
  // Warnings are counted, not repeated: a handful of lines a second from each of the four places
  // that drop (queue, channel limit, hello backlog, closing channel), not a hundred thousand.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 4 * DOZE_LOG_LIMIT_BURST * (seconds + 1))
      << text;
}

INSTANTIATE_TEST_SUITE_P(Spreads, ClientUdpBurst,
                         testing::Values(BurstCase{"HundredChannels", kFewChannels},
                                         BurstCase{"ChannelEach", kDatagrams}),
                         testing_support::CaseName());

}  // namespace
