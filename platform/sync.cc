#include "platform/sync.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

thread_local uint32_t last_error = kErrorSuccess;

// One thread blocked in WaitAny, registered with every event it waits on.
struct Waiter {
  std::condition_variable cv;
};

// Every event shares one mutex, so that a wait on several events sees their states together and
// consumes an auto-reset event atomically with deciding that it fired.
std::mutex& EventsMutex() {
  static std::mutex mutex;
  return mutex;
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
  std::lock_guard lock(EventsMutex());
  state_->set = true;
  // Every waiter re-checks under the mutex; for an auto-reset event the first one through
  // consumes it and the rest wait again.
  for (Waiter* waiter : state_->waiters) waiter->cv.notify_one();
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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

  Waiter waiter;
  for (Event* event : events) event->state_->waiters.push_back(&waiter);
  while ((result = fired()) == kWaitTimeout) {
    if (timeout_ms == kInfinite) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      result = fired();
      break;
    }
  }
  for (Event* event : events) {
    auto& waiters = event->state_->waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
  }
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
