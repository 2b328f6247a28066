// Scope guards for the session's critical sections.
#ifndef DRIVER_AUTO_LOCK_H_
#define DRIVER_AUTO_LOCK_H_

#include "platform/sync.h"

namespace nfapi {

// Enters the lock when made, leaves it when destroyed.
class AutoLock {
 public:
  explicit AutoLock(platform::CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
  virtual ~AutoLock() { lock_.Leave(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  platform::CriticalSection& lock_;
};

// The reverse, around a call that must run without the lock (a handler, a device write): leaves
// when made, enters again when destroyed. The lock must be held once, not recursively.
class AutoUnlock {
 public:
  explicit AutoUnlock(platform::CriticalSection& lock) : lock_(lock) { lock_.Leave(); }
  virtual ~AutoUnlock() { lock_.Enter(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;

 private:
  platform::CriticalSection& lock_;
};

}  // namespace nfapi

#endif  // DRIVER_AUTO_LOCK_H_
