/*
 * Checks the platform's synchronisation and process primitives by driving them from real threads:
 * events in manual and auto-reset modes, waits on several events and on a readable descriptor, the
 * recursive critical section, started threads, the tick counter and the per-thread last error.
 * Cross-thread cases have a helper thread sleep about 20 ms before acting, so the main thread is
 * most likely already blocked when the wake arrives. Wait results are compared as kWaitObject0
 * plus the index of what ended the wait, or as kWaitTimeout or kWaitFailed.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An unset event must keep a 50 ms wait blocked at least that long. A zero timeout polls once and
// returns at once.
TEST(EventTest, WaitTimesOutWhenNotSet) {
  Event event(Event::Reset::kManual, false);
  const auto start = steady_clock::now();
  EXPECT_EQ(event.Wait(50), kWaitTimeout);
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(event.Wait(0), kWaitTimeout);
}

// A manual event stays signalled through any number of successful waits until ResetEvent. An auto
// event is consumed by the first successful wait, so the second poll times out.
TEST(EventTest, ManualStaysSetAutoIsConsumed) {
  Event manual(Event::Reset::kManual, true);
  Event automatic(Event::Reset::kAuto, true);
  EXPECT_EQ(manual.Wait(0), kWaitObject0);
  EXPECT_EQ(manual.Wait(0), kWaitObject0);
  EXPECT_EQ(automatic.Wait(0), kWaitObject0);
  EXPECT_EQ(automatic.Wait(0), kWaitTimeout);
  manual.ResetEvent();
  EXPECT_EQ(manual.Wait(0), kWaitTimeout);
}

TEST(EventTest, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event event(Event::Reset::kAuto, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
  });
  EXPECT_EQ(event.Wait(kInfinite), kWaitObject0);
  setter.join();
}

// Runs the same scenario in both modes. The waiting counter makes sure all three threads have
// started before Set, and the 20 ms sleep gives them time to enter Wait. Auto reset must wake
// exactly one thread, manual reset all three. The 300 ms timeout lets the two unwoken auto-mode
// threads return, so join does not hang.
TEST(EventTest, AutoResetReleasesOneWaiterManualReleasesAll) {
  for (auto reset : {Event::Reset::kAuto, Event::Reset::kManual}) {
    Event event(reset, false);
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        waiting.fetch_add(1);
        if (event.Wait(300) == kWaitObject0) woken.fetch_add(1);
      });
    }
    while (waiting.load() < 3) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), reset == Event::Reset::kAuto ? 1 : 3);
  }
}

TEST(WaitAnyTest, ReportsWhichEventFired) {
  Event first(Event::Reset::kAuto, false);
  Event second(Event::Reset::kManual, false);
  Event third(Event::Reset::kAuto, false);
  Event* events[] = {&first, &second, &third};
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    third.Set();
  });
  // The result is kWaitObject0 plus the index in the span: third is at index 2, so kWaitObject0 +
  // 2.
  EXPECT_EQ(WaitAny(events, 1000), kWaitObject0 + 2);
  setter.join();
  EXPECT_EQ(third.Wait(0), kWaitTimeout) << "the wait consumed the auto-reset event";

  // Several set: the lowest index wins, and the manual one stays set.
  second.Set();
  // Now first (auto, index 0) and second (manual, index 1) are both set. The first poll reports
  // index 0 and consumes first. Each later poll reports index 1, because second is manual and
  // stays set.
  first.Set();
  EXPECT_EQ(WaitAny(events, 0), kWaitObject0);
  EXPECT_EQ(WaitAny(events, 0), kWaitObject0 + 1);
  EXPECT_EQ(WaitAny(events, 0), kWaitObject0 + 1);
}

TEST(WaitAnyTest, TimesOutAndRejectsBadInput) {
  Event event(Event::Reset::kAuto, false);
  Event* events[] = {&event};
  EXPECT_EQ(WaitAny(events, 30), kWaitTimeout);
  // An empty span and a span holding a null entry both fail. LastError is checked only after the
  // null case and must read invalid parameter.
  EXPECT_EQ(WaitAny({}, 0), kWaitFailed);
  Event* with_null[] = {&event, nullptr};
  EXPECT_EQ(WaitAny(with_null, 0), kWaitFailed);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

// A descriptor that has something to read ends the wait, after the events: an event set from
// another thread wakes a thread that polls, and one set before the wait is found at once.
TEST(WaitAnyOrReadableTest, EndsForAnEventOrTheDescriptor) {
  Event event(Event::Reset::kAuto, false);
  Event* events[] = {&event};
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The pipe is still empty and the event unset, so the 30 ms wait times out.
  EXPECT_EQ(WaitAnyOrReadable(events, pipe_fds[0], 30), kWaitTimeout);

  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
  });
  EXPECT_EQ(WaitAnyOrReadable(events, pipe_fds[0], 5000), kWaitObject0);
  setter.join();

  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  // The descriptor is reported one past the last event: with one event, kWaitObject0 + 1. The byte
  // is never read, so the pipe stays readable for the next wait.
  EXPECT_EQ(WaitAnyOrReadable(events, pipe_fds[0], 5000), kWaitObject0 + 1);
  event.Set();
  // Both the event and the pipe are ready, and the event's index is reported. The set event is
  // consumed by this wait.
  EXPECT_EQ(WaitAnyOrReadable(events, pipe_fds[0], 5000), kWaitObject0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Another thread may name the descriptor a waiting thread also waits for, and take it back,
// without waking it.
TEST(WatchedWaitTest, EndsForTheDescriptorNamedWhileItWaits) {
  Event event(Event::Reset::kAuto, false);
  Event* events[] = {&event};
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  // The pipe already holds a byte, but no descriptor has been named to this WatchedWait yet. The
  // first wait therefore sees only the event and times out.
  WatchedWait wait;
  EXPECT_EQ(wait.Wait(events, 30), kWaitTimeout) << "a descriptor nobody named";

  std::thread watcher([&] {
    std::this_thread::sleep_for(milliseconds(20));
    wait.Watch(pipe_fds[0]);
  });
  // Watch is called from the watcher thread while this thread is blocked. It names the readable
  // pipe, and the wait ends with index 1, one past the single event.
  EXPECT_EQ(wait.Wait(events, 5000), kWaitObject0 + 1);
  watcher.join();
  // Watch(-1) takes the descriptor back. The pipe still holds its byte, yet the next wait times
  // out.
  wait.Watch(-1);
  EXPECT_EQ(wait.Wait(events, 30), kWaitTimeout);
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
  });
  EXPECT_EQ(wait.Wait(events, 5000), kWaitObject0);
  setter.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// The owner enters twice and must leave twice. Another thread's TryEnter fails after the first
// Leave and succeeds only after the second.
TEST(CriticalSectionTest, OwnerEntersAgainAndLeavesAsOften) {
  CriticalSection section(4000);
  section.Enter();
  section.Enter();
  // TryEnter runs on a separate thread because the owner itself would always re-enter. A
  // successful entry is left again at once, so the section is free afterwards.
  auto other_enters = [&] {
    bool entered = false;
    std::thread other([&] {
      entered = section.TryEnter();
      if (entered) section.Leave();
    });
    other.join();
    return entered;
  };
  EXPECT_FALSE(other_enters());
  section.Leave();
  EXPECT_FALSE(other_enters());
  section.Leave();
  EXPECT_TRUE(other_enters());
}

// Four threads each do 20000 increments under the section, so the count must be exactly 4 × 20000
// = 80000. An increment lost to a race would make it lower.
TEST(CriticalSectionTest, ExcludesOtherThreads) {
  CriticalSection section(4000);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Each iteration increments only while lock is in scope.
        CriticalSectionLock lock(section);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(ThreadTest, WaitTimesOutWhileRunningAndSucceedsAfter) {
  Event release(Event::Reset::kManual, false);
  std::atomic<bool> ran{false};
  // The started thread blocks on release, so a 20 ms Wait on it times out. After Set, an infinite
  // Wait returns kWaitObject0 and the body's store to ran is visible.
  std::unique_ptr<Thread> thread(Thread::Start([&] {
    release.Wait(kInfinite);
    ran.store(true);
  }));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->Wait(20), kWaitTimeout);
  release.Set();
  EXPECT_EQ(thread->Wait(kInfinite), kWaitObject0);
  EXPECT_TRUE(ran.load());
}

TEST(ThreadTest, ClosingARunningThreadLetsItFinish) {
  auto release = std::make_shared<Event>(Event::Reset::kManual, false);
  auto finished = std::make_shared<Event>(Event::Reset::kManual, false);
  // The Thread object is deleted while its body is still blocked. The body then completes and sets
  // finished within 5 s. The events are held by shared_ptr captured by value, so the body's own
  // references keep them alive.
  delete Thread::Start([release, finished] {
    release->Wait(kInfinite);
    finished->Set();
  });
  release->Set();
  EXPECT_EQ(finished->Wait(5000), kWaitObject0);
}

TEST(TickCountTest, WrapsAt32BitsWithAnInjectedSource) {
  // The injected source starts 16 ticks before the 32-bit wrap. Adding 0x20 gives 0xFFFFFFF0 +
  // 0x20 = 0x1_0000_0010, which truncates to 0x10. The unsigned difference after − before is still
  // 0x20.
  uint32_t now = 0xFFFFFFF0u;
  SetTickSourceForTesting([&] { return now; });
  const uint32_t before = TickCount();
  now += 0x20;
  const uint32_t after = TickCount();
  // The real clock is restored before the expectations, so later tests use it even if one of them
  // fails.
  SetTickSourceForTesting(nullptr);
  EXPECT_EQ(after, 0x10u);
  EXPECT_EQ(static_cast<uint32_t>(after - before), 0x20u) << "unsigned difference spans the wrap";
}

TEST(TickCountTest, RealClockAdvancesInMilliseconds) {
  const uint32_t before = TickCount();
  std::this_thread::sleep_for(milliseconds(30));
  // Unsigned subtraction keeps the elapsed time correct even if the counter wraps during the
  // sleep. The 5000 upper bound catches a counter that does not count in milliseconds.
  const uint32_t elapsed = TickCount() - before;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 5000u);
}

// A new thread starts with kErrorSuccess. Its own SetLastError does not change the value this
// thread set before.
TEST(LastErrorTest, IsPerThread) {
  SetLastError(kErrorFileNotFound);
  uint32_t seen = 1;
  std::thread other([&] {
    seen = LastError();
    SetLastError(kErrorNotEnoughMemory);
  });
  other.join();
  EXPECT_EQ(seen, kErrorSuccess);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST(ProcessTest, CurrentProcessIdIsThisProcess) {
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
}

}  // namespace
}  // namespace platform
