// The relay alone, between two loopback connections, for what the client's and the server's
// tests cannot wait for: the idle time. The test holds the outer ends.
#include "doze/tcp_relay.h"
#include "doze/databuf.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connected pair on loopback: the outer end for the test, the inner one opened in `inner`.
int Pair(uv_loop_t* loop, uv_tcp_t* inner) {
  sockaddr_storage bound{};
  const int listener = testing_support::ListenOn(testing_support::Loopback4(), 1, &bound);
  const int outer = testing_support::ConnectTo(bound);
  const int accepted = accept(listener, nullptr, nullptr);
  close(listener);
  EXPECT_EQ(uv_tcp_init(loop, inner), 0);
  EXPECT_EQ(uv_tcp_open(inner, accepted), 0);
  return outer;
}

// The relay on a loop of its own thread; it closes itself and its sockets when it ends.
class RelayBetween {
 public:
  explicit RelayBetween(uint64_t idle_ms) {
    EXPECT_EQ(uv_loop_init(&loop_), 0);
    for (int side = 0; side < 2; side++) outer_[side] = Pair(&loop_, &inner_[side]);
    relay_.data = this;
    doze_databuf_pool_init(&pool_);
    relay_.acquire = [](doze_tcp_relay_t* relay) {
      return doze_databuf_acquire(&static_cast<RelayBetween*>(relay->data)->pool_);
    };
    relay_.release = [](doze_tcp_relay_t* relay, doze_databuf_t* buf) {
      doze_databuf_release(&static_cast<RelayBetween*>(relay->data)->pool_, buf);
    };
    relay_.idle_timeout_ms = idle_ms;
    // The loop's clock stood still since its init; the idle time counts from now.
    uv_update_time(&loop_);
    EXPECT_EQ(doze_tcp_relay_start(&relay_, &loop_, &inner_[0], &inner_[1], EndCb), 0);
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  ~RelayBetween() {
    if (thread_.joinable()) Join();
    for (int fd : outer_) close(fd);
  }
  int outer(int side) const { return outer_[side]; }
  // Waits until the relay ended and everything on its loop closed.
  void Join() {
    thread_.join();
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    doze_databuf_pool_close(&pool_);
  }
  int status() const { return status_; }
  int failed_op() const { return failed_op_; }
  Clock::time_point ended() const { return ended_; }

 private:
  static void EndCb(doze_tcp_relay_t* relay, int status) {
    auto* self = static_cast<RelayBetween*>(relay->data);
    self->status_ = status;
    self->failed_op_ = relay->failed_op;
    self->ended_ = Clock::now();
    doze_tcp_relay_close(relay, ClosedCb);
  }
  static void ClosedCb(doze_tcp_relay_t* relay) {
    auto* self = static_cast<RelayBetween*>(relay->data);
    for (uv_tcp_t& inner : self->inner_) uv_close(reinterpret_cast<uv_handle_t*>(&inner), nullptr);
  }

  uv_loop_t loop_{};
  uv_tcp_t inner_[2]{};
  int outer_[2] = {-1, -1};
  doze_tcp_relay_t relay_{};
  doze_databuf_pool_t pool_{};
  std::thread thread_;
  int status_ = 1;
  int failed_op_ = 0;
  Clock::time_point ended_;
};

// The application's end sends `bulk` bytes at once, then a byte every fifth of the idle time for
// `busy_ms`, then nothing; the target's end reads it all. The relay must outlive the traffic, then
// end once nothing moved for the idle time, and both ends learn of it as a reset. A bulk that
// fills the buffers moves only while the target's reader runs, so its idle time leaves room for
// a loaded machine to stall that thread.
struct IdleCase {
  const char* name;
  size_t bulk;
  int busy_ms;
  uint64_t idle_ms;
};

class TcpRelayIdle : public testing::TestWithParam<IdleCase> {};

TEST_P(TcpRelayIdle, EndsBothSidesWithAResetOnceNothingMoved) {
  const IdleCase& c = GetParam();
  const milliseconds idle(c.idle_ms);
  const milliseconds beat = idle / 5;
  const int ticks = c.busy_ms / static_cast<int>(beat.count());
  // When the last byte was handed to the relay at the earliest; with none, when it started.
  Clock::time_point last_sent = Clock::now();
  RelayBetween relay(c.idle_ms);
  auto target = std::async(std::launch::async, [&] {
    const uint64_t got = testing_support::RecvStream(relay.outer(1), c.bulk + ticks);
    return std::make_pair(got, testing_support::EndOfStream(relay.outer(1)));
  });

  std::vector<uint8_t> bytes(c.bulk + ticks);
  testing_support::Stream(1).Fill(bytes.data(), bytes.size());
  if (c.bulk > 0) last_sent = Clock::now();
  ASSERT_TRUE(testing_support::SendAll(relay.outer(0), bytes.data(), c.bulk));
  for (int tick = 0; tick < ticks; tick++) {
    std::this_thread::sleep_for(beat);
    last_sent = Clock::now();
    ASSERT_TRUE(testing_support::SendAll(relay.outer(0), &bytes[c.bulk + tick], 1));
  }
  EXPECT_EQ(testing_support::EndOfStream(relay.outer(0)), ECONNRESET);
  const auto [got, target_end] = target.get();
  relay.Join();

  EXPECT_EQ(got, testing_support::StreamHash(1, bytes.size()));
  EXPECT_EQ(target_end, ECONNRESET);
  EXPECT_EQ(relay.status(), UV_ETIMEDOUT);
  EXPECT_EQ(relay.failed_op(), DOZE_TCP_RELAY_IDLE);
  // The loop's clock counts whole milliseconds.
  EXPECT_GE(relay.ended() - last_sent, idle - milliseconds(2));
  EXPECT_LT(relay.ended() - last_sent, idle * 5 / 4 + milliseconds(2000));
}

INSTANTIATE_TEST_SUITE_P(Relays, TcpRelayIdle,
                         testing::Values(IdleCase{"Quiet", 0, 0, 250},
                                         IdleCase{"AfterTrafficThatKeptItAlive", 0, 500, 250},
                                         IdleCase{"ThroughPipes", 2u << 20, 0, 800}),
                         testing_support::CaseName());

}  // namespace
