/*
 * Runs the session's threads in turns: one thread at a time leads by calling the lead function,
 * which reads and files records, until the job queue yields a job. It then gives up the lead,
 * hands the reading to another thread, and runs that job and the ones that follow it. Start must
 * come before Run, and thread 0 is the thread that calls Run.
 */
#include "driver/leader_followers.h"

#include <algorithm>
#include <utility>

#include "driver/auto_lock.h"

namespace nfapi {

LeaderFollowers::LeaderFollowers(EventQueue<NFEvent>& jobs, const EventHandlers* handlers,
                                 Lead lead)
    : jobs_(jobs), lead_(std::move(lead)) {
  jobs_.Attach(handlers, this);
}

bool LeaderFollowers::Start(int threads) {
  stop_.ResetEvent();
  waits_.clear();
  // There is at least one wait even when asked for 0 threads, and slot 0 belongs to the caller of
  // Run, so only slots 1 and up get threads of their own.
  for (int i = 0; i < std::max(threads, 1); ++i) {
    waits_.push_back(std::make_unique<platform::WatchedWait>());
  }
  for (size_t i = 1; i < waits_.size(); ++i) {
    std::unique_ptr<platform::Thread> thread(platform::Thread::Start([this, i] { Take(i); }));
    if (!thread) {
      // Stop joins the threads already started, so a failed start leaves none of them running.
      Stop();
      return false;
    }
    threads_.push_back(std::move(thread));
  }
  return true;
}

void LeaderFollowers::Run() {
  Take(0);
}

void LeaderFollowers::Stop() {
  End();
  for (auto& thread : threads_) thread->Wait(platform::kInfinite);
  threads_.clear();
}

void LeaderFollowers::End() {
  stop_.Set();
}

void LeaderFollowers::Take(size_t self) {
  jobs_.WorkerStarted();
  // The stop comes first, so that a stream of jobs cannot keep a thread from ending.
  platform::Event* const events[] = {&stop_, &wake_};
  for (;;) {
    if (stop_.Wait(0) == platform::kWaitObject0) break;
    ThreadJob* job = nullptr;
    if (TryLead()) {
      if (!LeadUntilAJob(self, &job)) {
        // A false from the lead function ends the session, so every thread is told to stop.
        End();
        break;
      }
      RunJobs(job);
    } else if ((job = jobs_.TakeIfIdle()) != nullptr) {
      RunJobs(job);
    } else if (uint32_t woke = waits_[self]->Wait(events, platform::kInfinite);
               woke == platform::kWaitObject0 || woke == platform::kWaitFailed) {
      break;
    }
  }
  jobs_.WorkerStopped();
}

bool LeaderFollowers::TryLead() {
  AutoLock guard(lock_);
  if (led_) return false;
  led_ = true;
  // The thread left watching the descriptor stops watching, since the new leader reads now.
  if (watching_ >= 0) {
    waits_[static_cast<size_t>(watching_)]->Watch(-1);
    watching_ = -1;
  }
  return true;
}

bool LeaderFollowers::LeadUntilAJob(size_t self, ThreadJob** job) {
  for (;;) {
    int served = -1;
    if (!lead_(&served)) {
      AutoLock guard(lock_);
      led_ = false;
      return false;
    }
    *job = jobs_.TakeIfIdle();
    if (*job == nullptr) continue;
    // Reading goes on on another thread while this one runs the job: a follower that wakes when
    // there is something to read, or, where nothing tells, one woken now.
    const size_t next = (self + 1) % waits_.size();
    {
      AutoLock guard(lock_);
      led_ = false;
      if (served >= 0 && next != self) {
        waits_[next]->Watch(served);
        watching_ = static_cast<int>(next);
      }
    }
    // Any thread waiting on wake_ then wakes and tries to lead.
    if (served < 0 || next == self) wake_.Set();
    return true;
  }
}

void LeaderFollowers::RunJobs(ThreadJob* job) {
  while (job != nullptr) {
    job->Execute();
    job = jobs_.FinishAndTakeNext(job);
  }
}

}  // namespace nfapi
