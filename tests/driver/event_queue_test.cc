// The event queue on its own: merging, running sets and the order of jobs.
#include "driver/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/driver/fake/handler_recorder.h"

namespace {

using namespace std::chrono_literals;

struct Ran {
  int32_t kind;
  nfapi::ENDPOINT_ID id;
  int32_t bits;
};

std::mutex ran_mutex;
std::vector<Ran> ran;
std::atomic<bool> hold{false};
std::atomic<int> started{0};

// A job that records what it carries; while `hold` is set it waits, as a slow handler would.
class RecordingJob : public nfapi::ThreadJob {
 public:
  RecordingJob(int32_t kind, nfapi::ENDPOINT_ID id, int32_t bits)
      : kind_(kind), id_(id), bits_(bits) {}
  void Execute() override {
    ++started;
    while (hold.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(ran_mutex);
    ran.push_back({kind_, id_, bits_});
  }
  int32_t kind() const { return kind_; }
  nfapi::ENDPOINT_ID id() const { return id_; }

 private:
  int32_t kind_;
  nfapi::ENDPOINT_ID id_;
  int32_t bits_;
};

std::vector<Ran> RanSoFar() {
  std::lock_guard lock(ran_mutex);
  return ran;
}

bool WaitRan(size_t count) {
  for (int i = 0; i < 5000; ++i) {
    if (RanSoFar().size() >= count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class EventQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    ran.clear();
    started = 0;
    hold = false;
    ASSERT_TRUE(queue_.Start(testing_support::HandlerRecorder::Get().table(), 1));
  }
  void TearDown() override {
    hold = false;
    queue_.Stop();
    testing_support::HandlerRecorder::Get().Reset();
  }

  nfapi::EventQueue<RecordingJob> queue_;
};

TEST_F(EventQueueTest, RecordsWhileAJobRunsMergeIntoOneFurtherJob) {
  hold = true;
  queue_.Post(7, nfapi::kTcpConnected);
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  queue_.Post(7, nfapi::kTcpReceive);
  queue_.Post(7, nfapi::kTcpSend);
  queue_.Post(7, nfapi::kTcpClosed);
  // One order-list entry and one pending entry, held back by the running job.
  EXPECT_EQ(queue_.Size(), 2u);
  hold = false;
  ASSERT_TRUE(WaitRan(2));
  // The one worker takes endpoints in arrival order: a third job for endpoint 7 would run before
  // the job of an endpoint that comes now.
  queue_.Post(8, nfapi::kTcpConnected);
  ASSERT_TRUE(WaitRan(3));
  auto jobs = RanSoFar();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].bits, 1 << nfapi::kTcpConnected);
  EXPECT_EQ(jobs[1].bits,
            (1 << nfapi::kTcpReceive) | (1 << nfapi::kTcpSend) | (1 << nfapi::kTcpClosed));
  EXPECT_EQ(jobs[1].kind, nfapi::kTcpEndpoint);
  EXPECT_EQ(jobs[2].id, 8u);
  EXPECT_EQ(queue_.Size(), 0u);
}

TEST_F(EventQueueTest, OtherEndpointsPassARunningOneInArrivalOrder) {
  hold = true;
  queue_.Post(1, nfapi::kUdpCreated);
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  queue_.Post(1, nfapi::kUdpSend);
  queue_.Post(2, nfapi::kUdpSend);
  queue_.Post(3, nfapi::kTcpReceive);
  queue_.Post(3, 40);  // no endpoint kind: dropped
  hold = false;
  ASSERT_TRUE(WaitRan(4));
  auto jobs = RanSoFar();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].id, 1u);
  // Endpoint 1 waited behind its own running job; whichever came after ran in order.
  std::vector<nfapi::ENDPOINT_ID> rest{jobs[1].id, jobs[2].id, jobs[3].id};
  EXPECT_EQ(rest, (std::vector<nfapi::ENDPOINT_ID>{1, 2, 3}));
  EXPECT_EQ(jobs[3].kind, nfapi::kTcpEndpoint);
}

TEST_F(EventQueueTest, SuspendedQueueWaitsUntilResumed) {
  // The worker is busy with endpoint 9 when the queue is suspended and endpoint 5 gets an event:
  // had anything woken it meanwhile, it would take endpoint 5 as soon as it is free, before
  // endpoint 5's second event, and the two would not merge.
  hold = true;
  queue_.Post(9, nfapi::kUdpCreated);
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  queue_.Suspend();
  queue_.Post(5, nfapi::kUdpSend);
  hold = false;
  ASSERT_TRUE(WaitRan(1));
  queue_.Post(5, nfapi::kUdpReceive);
  queue_.Resume();
  queue_.Post(6, nfapi::kUdpSend);  // runs after whatever endpoint 5 got
  ASSERT_TRUE(WaitRan(3));
  auto jobs = RanSoFar();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[1].id, 5u);
  EXPECT_EQ(jobs[1].bits, (1 << nfapi::kUdpSend) | (1 << nfapi::kUdpReceive));
  EXPECT_EQ(jobs[2].id, 6u);
}

TEST_F(EventQueueTest, EverythingWaitingAtAResumeRunsThoughTheQueueIsSuspendedAgain) {
  // The reader resumes the queue at the end of a batch and suspends it for the next one at once:
  // the one worker, woken once, must not leave the other endpoints for the next resume.
  queue_.Suspend();
  queue_.Post(1, nfapi::kUdpCreated);
  queue_.Post(2, nfapi::kUdpSend);
  queue_.Post(3, nfapi::kTcpConnectRequest);
  queue_.Resume();
  queue_.Suspend();
  ASSERT_TRUE(WaitRan(3));
  auto jobs = RanSoFar();
  std::vector<nfapi::ENDPOINT_ID> ids{jobs[0].id, jobs[1].id, jobs[2].id};
  EXPECT_EQ(ids, (std::vector<nfapi::ENDPOINT_ID>{1, 2, 3}));
  // What comes while it stays suspended still waits, to merge.
  queue_.Post(4, nfapi::kUdpSend);
  queue_.Post(4, nfapi::kUdpReceive);
  queue_.Resume();
  ASSERT_TRUE(WaitRan(4));
  EXPECT_EQ(RanSoFar()[3].bits, (1 << nfapi::kUdpSend) | (1 << nfapi::kUdpReceive));
}

}  // namespace
