// Waiting and threads as the driver interface was written against them: events (manual and auto
// reset) with waits on several at once or on a descriptor too, recursive critical sections,
// threads, a wrapping millisecond tick count, the process id, and the per-thread last error that
// the functions of this layer set on failure.
#ifndef PLATFORM_SYNC_H_
#define PLATFORM_SYNC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace platform {

// Wait outcomes: the index of the object that fired (from kWaitObject0), a time-out, or a
// failure (an invalid object or argument).
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
// A time-out that never expires.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Per-thread last error values that the system looks at.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorIoIncomplete = 996;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceStartFailed = 1058;  // our own: the image refused to start

uint32_t LastError();
void SetLastError(uint32_t error);

// An event object. Manual-reset events stay set until reset and release every waiter;
// auto-reset events release exactly one waiter and are reset by that release.
class Event {
 public:
  enum class Reset { kManual, kAuto };

  Event(Reset reset, bool initially_set);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void ResetEvent();
  // kWaitObject0 when the event was (or became) set within `timeout_ms`, else kWaitTimeout.
  uint32_t Wait(uint32_t timeout_ms);

  struct State;  // shared with the waits

 private:
  friend struct EventAccess;  // the waits, in sync.cc
  State* state_;
};

// Waits until any of `events` is set: kWaitObject0 + the index of the first set one (an
// auto-reset event is consumed), kWaitTimeout, or kWaitFailed for an empty or null entry.
uint32_t WaitAny(std::span<Event* const> events, uint32_t timeout_ms);
// WaitAny, which also ends once descriptor `fd` has something to read (the events checked first):
// then kWaitObject0 + events.size(). Nothing is read from `fd`.
uint32_t WaitAnyOrReadable(std::span<Event* const> events, int fd, uint32_t timeout_ms);

// A thread's wait on events and on a descriptor that other threads may name, change or clear while
// it waits: so that a thread can be told to also wake when there is something to read, without
// being woken to be told.
class WatchedWait {
 public:
  WatchedWait();
  ~WatchedWait();
  WatchedWait(const WatchedWait&) = delete;
  WatchedWait& operator=(const WatchedWait&) = delete;

  // Any thread: the descriptor whose readability ends the wait from now on; -1 for none.
  void Watch(int fd);
  // The one thread that waits here: as WaitAnyOrReadable, for whichever descriptor is watched
  // while it waits.
  uint32_t Wait(std::span<Event* const> events, uint32_t timeout_ms);

 private:
  const int epoll_;
  const int wake_;
  std::mutex mutex_;
  int watched_ = -1;  // guarded by mutex_
};

// A recursive lock, as the system's critical sections are: the owner may enter again and must
// leave as often as it entered. The spin count is how often Enter tries before it blocks.
class CriticalSection {
 public:
  explicit CriticalSection(uint32_t spin_count = 0);
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  bool TryEnter();
  void Leave();

 private:
  struct State;
  State* state_;
};

// Holds a critical section for the lifetime of the guard.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~CriticalSectionLock() { section_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section_;
};

// A thread started on a function. Wait reports kWaitObject0 once the function has returned.
// Destroying a Thread that still runs detaches it (the handle is closed, the thread goes on).
class Thread {
 public:
  // Starts `body`; returns null with the last error set when the thread cannot be created.
  static Thread* Start(std::function<void()> body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  uint32_t Wait(uint32_t timeout_ms);

  struct State;

 private:
  explicit Thread(State* state);
  State* state_;
};

// Milliseconds since an arbitrary start, wrapping at 2^32 (about 49.7 days).
uint32_t TickCount();
// Tests replace the clock: null restores the real one.
void SetTickSourceForTesting(std::function<uint32_t()> source);

uint32_t CurrentProcessId();

}  // namespace platform

#endif  // PLATFORM_SYNC_H_
