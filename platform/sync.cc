#include "platform/sync.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// One thread blocked in WaitAny, registered with every event it waits on: woken through its
// condition variable, or, while it also polls a descriptor, through its eventfd.
struct Waiter {
  std::condition_variable cv;
  int fd = -1;

  void Wake() {
    if (fd < 0) {
      cv.notify_one();
      return;
    }
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
};

// The calling thread's eventfd for waits that also poll a descriptor, made on first use.
int ThreadWakeDescriptor() {
  struct Descriptor {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Descriptor() {
      if (fd >= 0) close(fd);
    }
  };
  thread_local Descriptor descriptor;
  return descriptor.fd;
}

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
  for (Waiter* waiter : state_->waiters) waiter->Wake();
}

void Event::ResetEvent() {
  std::lock_guard lock(EventsMutex());
  state_->set = false;
}

uint32_t Event::Wait(uint32_t timeout_ms) {
  Event* self = this;
  return WaitAny(std::span<Event* const>(&self, 1), timeout_ms);
}

struct EventAccess {
  static Event::State* Of(Event* event) { return event->state_; }
};

namespace {

bool ValidEvents(std::span<Event* const> events) {
  if (events.empty() || std::find(events.begin(), events.end(), nullptr) != events.end()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return true;
}

// With EventsMutex() held: the first event that is set, consumed if it resets itself.
uint32_t FiredLocked(std::span<Event* const> events) {
  for (size_t i = 0; i < events.size(); ++i) {
    Event::State* state = EventAccess::Of(events[i]);
    if (!state->set) continue;
    if (!state->manual) state->set = false;
    return kWaitObject0 + static_cast<uint32_t>(i);
  }
  return kWaitTimeout;
}

}  // namespace

uint32_t WaitAny(std::span<Event* const> events, uint32_t timeout_ms) {
  if (!ValidEvents(events)) return kWaitFailed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(EventsMutex());
  uint32_t result = FiredLocked(events);
  if (result != kWaitTimeout || timeout_ms == 0) return result;

  Waiter waiter;
  for (Event* event : events) EventAccess::Of(event)->waiters.push_back(&waiter);
  while ((result = FiredLocked(events)) == kWaitTimeout) {
    if (timeout_ms == kInfinite) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      result = FiredLocked(events);
      break;
    }
  }
  for (Event* event : events) {
    auto& waiters = EventAccess::Of(event)->waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
  }
  return result;
}

namespace {

// What one block of a descriptor wait saw: a failure, or whether the thread was woken through its
// wake descriptor and whether the other descriptor is readable.
struct Blocked {
  bool failed = false;
  bool timed_out = false;
  bool readable = false;
};

// The wait shared by WaitAnyOrReadable and WatchedWait: `wake` is the waiting thread's own
// descriptor, which Event::Set writes while the thread is registered; `block` sleeps for at most
// its argument in milliseconds (-1: no limit) and drains `wake` when it fired.
template <typename Block>
uint32_t WaitWithDescriptor(std::span<Event* const> events, int wake, uint32_t timeout_ms,
                            Block block) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const uint32_t readable = kWaitObject0 + static_cast<uint32_t>(events.size());
  Waiter waiter;
  waiter.fd = wake;
  {
    std::lock_guard lock(EventsMutex());
    if (uint32_t result = FiredLocked(events); result != kWaitTimeout) return result;
    // A wake-up meant for an earlier wait of this thread only makes the loop below look again.
    for (Event* event : events) EventAccess::Of(event)->waiters.push_back(&waiter);
  }
  uint32_t result = kWaitTimeout;
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != kInfinite) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const Blocked blocked = block(wait_ms);
    if (blocked.failed) {
      result = kWaitFailed;
      break;
    }
    std::lock_guard lock(EventsMutex());
    result = FiredLocked(events);
    if (result != kWaitTimeout) break;
    if (blocked.readable) {
      result = readable;
      break;
    }
    if (blocked.timed_out) break;
  }
  std::lock_guard lock(EventsMutex());
  for (Event* event : events) {
    auto& waiters = EventAccess::Of(event)->waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
  }
  return result;
}

void Drain(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

}  // namespace

uint32_t WaitAnyOrReadable(std::span<Event* const> events, int fd, uint32_t timeout_ms) {
  if (!ValidEvents(events)) return kWaitFailed;
  const int wake = ThreadWakeDescriptor();
  if (fd < 0 || wake < 0) return WaitAny(events, timeout_ms);
  return WaitWithDescriptor(events, wake, timeout_ms, [&](int wait_ms) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    const int polled = poll(fds, 2, wait_ms);
    Blocked blocked;
    blocked.failed = polled < 0 && errno != EINTR;
    blocked.timed_out = polled == 0;
    if (fds[0].revents != 0) Drain(wake);
    blocked.readable = polled > 0 && fds[1].revents != 0;
    return blocked;
  });
}

WatchedWait::WatchedWait()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  if (epoll_ >= 0 && wake_ >= 0) (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
}

WatchedWait::~WatchedWait() {
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

void WatchedWait::Watch(int fd) {
  std::lock_guard lock(mutex_);
  if (fd == watched_ || epoll_ < 0) return;
  if (watched_ >= 0) (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, watched_, nullptr);
  watched_ = -1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (fd >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) watched_ = fd;
}

uint32_t WatchedWait::Wait(std::span<Event* const> events, uint32_t timeout_ms) {
  if (!ValidEvents(events)) return kWaitFailed;
  if (epoll_ < 0 || wake_ < 0) return WaitAny(events, timeout_ms);
  return WaitWithDescriptor(events, wake_, timeout_ms, [&](int wait_ms) {
    epoll_event ready[2];
    const int count = epoll_wait(epoll_, ready, 2, wait_ms);
    Blocked blocked;
    blocked.failed = count < 0 && errno != EINTR;
    blocked.timed_out = count == 0;
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.fd == wake_) {
        Drain(wake_);
      } else {
        blocked.readable = true;
      }
    }
    return blocked;
  });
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
