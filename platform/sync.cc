#include "platform/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

thread_local uint32_t last_error = kErrorSuccess;

// One thread blocked in WaitAny, registered with every event it waits on; it sleeps on `woken`.
// Waiters are kept for the life of the process and reused, so that an event may wake them after
// leaving the events' mutex, where the woken thread does not at once block on that mutex. A late
// wake can only reach a later wait, which checks its events again and sleeps on.
struct Waiter {
  std::atomic<uint32_t> woken{0};
  Waiter* next_free = nullptr;
};

// Every event shares one mutex, so that a wait on several events sees their states together and
// consumes an auto-reset event atomically with deciding that it fired.
std::mutex& EventsMutex() {
  static std::mutex mutex;
  return mutex;
}

Waiter* free_waiters = nullptr;  // guarded by EventsMutex()

Waiter* TakeWaiterLocked() {
  Waiter* waiter = free_waiters;
  if (!waiter) return new Waiter;
  free_waiters = waiter->next_free;
  return waiter;
}

void ReturnWaiterLocked(Waiter* waiter) {
  waiter->next_free = free_waiters;
  free_waiters = waiter;
}

// Sleeps while `word` is 0, until woken or `deadline` (null: none) passes.
void SleepWhileZero(std::atomic<uint32_t>& word, const timespec* deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0, deadline,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Wake(Waiter* waiter) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&waiter->woken), FUTEX_WAKE_PRIVATE, 1);
}

// The monotonic clock's time `timeout_ms` from now, as the futex takes it.
timespec DeadlineAfter(uint32_t timeout_ms) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nanoseconds = static_cast<uint64_t>(now.tv_nsec) + uint64_t{timeout_ms % 1000} * 1000000;
  return timespec{now.tv_sec + static_cast<time_t>(timeout_ms / 1000 + nanoseconds / 1000000000),
                  static_cast<long>(nanoseconds % 1000000000)};
}

bool Passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

uint32_t LastError() {
  return last_error;
}
void SetLastError(uint32_t error) {
  last_error = error;
}

struct Event::State {
  bool manual;
  bool set;
  std::vector<Waiter*> waiters;  // guarded by EventsMutex()
};

Event::Event(Reset reset, bool initially_set)
    : state_(new State{reset == Reset::kManual, initially_set, {}}) {}

Event::~Event() {
  delete state_;
}

void Event::Set() {
  // Every waiter re-checks under the mutex; for an auto-reset event the first one through
  // consumes it and the rest wait again. The first few are woken after the mutex is left.
  constexpr size_t kWokenOutside = 8;
  Waiter* to_wake[kWokenOutside];
  size_t count = 0;
  {
    std::lock_guard lock(EventsMutex());
    state_->set = true;
    for (Waiter* waiter : state_->waiters) {
      waiter->woken.store(1, std::memory_order_release);
      if (count < kWokenOutside) {
        to_wake[count++] = waiter;
      } else {
        Wake(waiter);
      }
    }
  }
  for (size_t i = 0; i < count; ++i) Wake(to_wake[i]);
}

void Event::ResetEvent() {
  std::lock_guard lock(EventsMutex());
  state_->set = false;
}

uint32_t Event::Wait(uint32_t timeout_ms) {
  Event* self = this;
  return WaitAny(std::span<Event* const>(&self, 1), timeout_ms);
}

uint32_t WaitAny(std::span<Event* const> events, uint32_t timeout_ms) {
  if (events.empty() || std::find(events.begin(), events.end(), nullptr) != events.end()) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  const timespec deadline = DeadlineAfter(timeout_ms);
  std::unique_lock lock(EventsMutex());
  auto fired = [&]() -> uint32_t {
    for (size_t i = 0; i < events.size(); ++i) {
      Event::State* state = events[i]->state_;
      if (!state->set) continue;
      if (!state->manual) state->set = false;
      return kWaitObject0 + static_cast<uint32_t>(i);
    }
    return kWaitTimeout;
  };
  uint32_t result = fired();
  if (result != kWaitTimeout || timeout_ms == 0) return result;

  Waiter* waiter = TakeWaiterLocked();
  for (Event* event : events) event->state_->waiters.push_back(waiter);
  for (;;) {
    waiter->woken.store(0, std::memory_order_relaxed);
    if ((result = fired()) != kWaitTimeout) break;
    if (timeout_ms != kInfinite && Passed(deadline)) break;
    lock.unlock();
    SleepWhileZero(waiter->woken, timeout_ms == kInfinite ? nullptr : &deadline);
    lock.lock();
  }
  for (Event* event : events) {
    auto& waiters = event->state_->waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
  }
  ReturnWaiterLocked(waiter);
  return result;
}

struct CriticalSection::State {
  uint32_t spin_count;
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  uint32_t recursion = 0;  // touched by the owner only
};

CriticalSection::CriticalSection(uint32_t spin_count) : state_(new State{spin_count, {}, {}, 0}) {}

CriticalSection::~CriticalSection() {
  delete state_;
}

void CriticalSection::Enter() {
  if (TryEnter()) return;
  // Spinning pays when the owner holds the lock for a few instructions only; after that the
  // thread blocks instead of burning a core.
  for (uint32_t i = 0; i < state_->spin_count; ++i) {
    if (state_->mutex.try_lock()) {
      state_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
      state_->recursion = 1;
      return;
    }
  }
  state_->mutex.lock();
  state_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  state_->recursion = 1;
}

bool CriticalSection::TryEnter() {
  // Only the owner itself can read its own id here, so relaxed order is enough.
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    ++state_->recursion;
    return true;
  }
  if (!state_->mutex.try_lock()) return false;
  state_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  state_->recursion = 1;
  return true;
}

void CriticalSection::Leave() {
  if (--state_->recursion > 0) return;
  state_->owner.store(std::thread::id(), std::memory_order_relaxed);
  state_->mutex.unlock();
}

struct Thread::State {
  std::thread thread;
  std::shared_ptr<Event> done;
};

Thread* Thread::Start(std::function<void()> body) {
  auto done = std::make_shared<Event>(Event::Reset::kManual, false);
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body), done] {
      body();
      done->Set();
    });
  } catch (const std::system_error&) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return new Thread(new State{std::move(thread), std::move(done)});
}

Thread::Thread(State* state) : state_(state) {}

Thread::~Thread() {
  // A finished thread is joined (it only has to leave its function); a running one goes on
  // without its handle, as closing a thread handle does not stop the thread.
  if (state_->done->Wait(0) == kWaitObject0) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
  delete state_;
}

uint32_t Thread::Wait(uint32_t timeout_ms) {
  return state_->done->Wait(timeout_ms);
}

namespace {

std::mutex tick_mutex;
std::function<uint32_t()> tick_source;  // guarded by tick_mutex; empty means the real clock

}  // namespace

uint32_t TickCount() {
  {
    std::lock_guard lock(tick_mutex);
    if (tick_source) return tick_source();
  }
  const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
  // Truncation is the wrap at 2^32 milliseconds.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

void SetTickSourceForTesting(std::function<uint32_t()> source) {
  std::lock_guard lock(tick_mutex);
  tick_source = std::move(source);
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace platform
