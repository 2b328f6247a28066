#include "doze/qproc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Work {
  doze_qproc_item_t item;  // first, as every work item has it
  int producer;
  int seq;
};

// A loop with one queue processor; the handler records what it saw and frees the item.
class QprocTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    ASSERT_EQ(doze_qproc_init(&loop_, &qproc_, &QprocTest::Handle), 0);
  }

  void TearDown() override {
    // Every handle closed: the loop drains and closes cleanly.
    EXPECT_EQ(uv_run(&loop_, UV_RUN_DEFAULT), 0);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }

  static Work* NewWork(int producer, int seq) {
    Work* work = new Work{};
    work->item.data = work;
    work->producer = producer;
    work->seq = seq;
    return work;
  }

  // A refused item stays the caller's.
  int Push(int producer, int seq) {
    Work* work = NewWork(producer, seq);
    const int r = doze_qproc_push(&qproc_, &work->item);
    if (r != 0) {
      refused_.push_back(r);
      delete work;
    }
    return r;
  }

  static void Handle(doze_qproc_item_t* item) {
    Work* work = static_cast<Work*>(item->data);
    current_->handled_.emplace_back(work->producer, work->seq);
    if (current_->push_from_handler_ && work->seq == 0) current_->Push(work->producer, 1);
    delete work;
    if (current_->handled_.size() == current_->stop_after_) uv_stop(&current_->loop_);
  }

  static void Closed(doze_qproc_t* qproc) {
    EXPECT_EQ(qproc, &current_->qproc_);
    current_->handled_at_close_.push_back(current_->handled_.size());
  }

  // The handler has no context argument; one fixture runs at a time.
  static inline QprocTest* current_ = nullptr;
  QprocTest() { current_ = this; }

  uv_loop_t loop_;
  doze_qproc_t qproc_;
  std::vector<std::pair<int, int>> handled_;
  std::vector<size_t> handled_at_close_;
  std::vector<int> refused_;
  bool push_from_handler_ = false;
  size_t stop_after_ = 0;  // 0: the test stops the loop by itself
  uv_timer_t guard_;       // must outlive its close, which completes in TearDown
};

TEST_F(QprocTest, ItemsPushedBeforeTheLoopRunsAreHandledInPushOrder) {
  std::thread producer([this] {
    for (int i = 0; i < 500; i++) Push(0, i);
  });
  producer.join();

  // One wake-up takes a bounded batch; the idle handle serves the rest on later iterations.
  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(handled_.size(), size_t{DOZE_QPROC_BATCH});
  for (int i = 0; i < 20 && handled_.size() < 500; i++) uv_run(&loop_, UV_RUN_NOWAIT);
  ASSERT_EQ(handled_.size(), 500u);
  for (int i = 0; i < 500; i++) EXPECT_EQ(handled_[i].second, i);
  doze_qproc_close(&qproc_, nullptr);
}

TEST_F(QprocTest, ItemsFromThreadsPushingWhileTheLoopRunsKeepEachThreadsOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  stop_after_ = kProducers * kPerProducer;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([this, p] {
      for (int i = 0; i < kPerProducer; i++) Push(p, i);
    });

  // A lost item would keep the loop running; the guard timer stops it anyway.
  uv_timer_init(&loop_, &guard_);
  uv_timer_start(
      &guard_, [](uv_timer_t* timer) { uv_stop(timer->loop); }, 10000, 0);
  uv_run(&loop_, UV_RUN_DEFAULT);
  // Pushes may still be waking the loop until the producers are done: close only after them.
  for (auto& t : producers) t.join();
  uv_close(reinterpret_cast<uv_handle_t*>(&guard_), nullptr);
  doze_qproc_close(&qproc_, nullptr);

  ASSERT_EQ(handled_.size(), size_t{kProducers * kPerProducer});
  std::vector<int> next(kProducers, 0);
  for (const auto& [producer, seq] : handled_) EXPECT_EQ(seq, next[producer]++);
}

TEST_F(QprocTest, ItemPushedByHandlerIsHandledThroughIdleOnNextIteration) {
  push_from_handler_ = true;
  Push(0, 0);

  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(handled_.size(), 1u);
  EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t*>(&qproc_.idle)));

  uv_run(&loop_, UV_RUN_NOWAIT);
  ASSERT_EQ(handled_.size(), 2u);
  EXPECT_EQ(handled_[1].second, 1);
  EXPECT_FALSE(uv_is_active(reinterpret_cast<uv_handle_t*>(&qproc_.idle)));
  doze_qproc_close(&qproc_, &QprocTest::Closed);
}

TEST_F(QprocTest, CloseHandsQueuedItemsToHandlerBeforeCloseCallback) {
  push_from_handler_ = true;  // what those handlers push while closing is refused
  Push(0, 0);
  Push(1, 0);
  doze_qproc_close(&qproc_, &QprocTest::Closed);
  doze_qproc_close(&qproc_, &QprocTest::Closed);  // while closing: ignored
  EXPECT_EQ(Push(2, 0), UV_ECANCELED);

  EXPECT_EQ(uv_run(&loop_, UV_RUN_DEFAULT), 0);
  EXPECT_EQ(handled_.size(), 2u);
  EXPECT_EQ(handled_at_close_, std::vector<size_t>{2});
  EXPECT_EQ(refused_, (std::vector<int>{UV_ECANCELED, UV_ECANCELED, UV_ECANCELED}));

  doze_qproc_close(&qproc_, &QprocTest::Closed);  // after completion: ignored
  EXPECT_EQ(handled_at_close_.size(), 1u);
}

// Producers that keep pushing while the queue processor closes: every item is either handled
// before the close callback or refused, never lost, and no push outlives the mutex.
TEST_F(QprocTest, PushesRacingCloseAreHandledOrRefused) {
  constexpr int kProducers = 4;
  std::atomic<bool> go{false};
  std::atomic<size_t> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      while (!go) std::this_thread::yield();
      for (int i = 0;; i++) {
        Work* work = NewWork(p, i);
        const int r = doze_qproc_push(&qproc_, &work->item);
        if (r != 0) {
          EXPECT_EQ(r, UV_ECANCELED);
          delete work;
          return;
        }
        accepted++;
      }
    });
  }
  go = true;
  while (accepted < 1000) uv_run(&loop_, UV_RUN_NOWAIT);
  doze_qproc_close(&qproc_, &QprocTest::Closed);
  EXPECT_EQ(uv_run(&loop_, UV_RUN_DEFAULT), 0);
  for (auto& t : producers) t.join();

  EXPECT_GT(accepted.load(), 0u);
  EXPECT_EQ(handled_.size(), accepted.load());
  EXPECT_EQ(handled_at_close_, std::vector<size_t>{accepted.load()});
}

TEST_F(QprocTest, PushesBeyondTheLimitAreRefusedUntilTheQueueDrains) {
  doze_qproc_set_limit(&qproc_, 3);
  for (int i = 0; i < 5; i++) Push(0, i);
  EXPECT_EQ(refused_, (std::vector<int>{UV_ENOBUFS, UV_ENOBUFS}));

  uv_run(&loop_, UV_RUN_NOWAIT);
  ASSERT_EQ(handled_.size(), 3u);
  EXPECT_EQ(Push(0, 5), 0);
  doze_qproc_close(&qproc_, nullptr);
  EXPECT_EQ(uv_run(&loop_, UV_RUN_DEFAULT), 0);
  EXPECT_EQ(handled_.size(), 4u);
}

}  // namespace
