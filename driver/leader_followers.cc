#include "driver/leader_followers.h"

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
  for (int i = 1; i < threads; ++i) {
    std::unique_ptr<platform::Thread> thread(platform::Thread::Start([this] { Take(); }));
    if (!thread) {
      Stop();
      return false;
    }
    threads_.push_back(std::move(thread));
  }
  return true;
}

void LeaderFollowers::Run() {
  Take();
}

void LeaderFollowers::Stop() {
  End();
  for (auto& thread : threads_) thread->Wait(platform::kInfinite);
  threads_.clear();
}

void LeaderFollowers::End() {
  stop_.Set();
}

void LeaderFollowers::Take() {
  jobs_.WorkerStarted();
  // The stop comes first, so that a stream of jobs cannot keep a thread from ending.
  platform::Event* const events[] = {&stop_, &wake_};
  for (;;) {
    if (stop_.Wait(0) == platform::kWaitObject0) break;
    ThreadJob* job = nullptr;
    if (TryLead()) {
      if (!LeadUntilAJob(&job)) {
        End();
        break;
      }
      RunJobs(job);
    } else if ((job = jobs_.TakeIfIdle()) != nullptr) {
      RunJobs(job);
    } else if (platform::WaitAny(events, platform::kInfinite) != platform::kWaitObject0 + 1) {
      break;
    }
  }
  jobs_.WorkerStopped();
}

bool LeaderFollowers::TryLead() {
  AutoLock guard(lock_);
  if (led_) return false;
  led_ = true;
  return true;
}

bool LeaderFollowers::LeadUntilAJob(ThreadJob** job) {
  for (;;) {
    if (!lead_()) {
      AutoLock guard(lock_);
      led_ = false;
      return false;
    }
    *job = jobs_.TakeIfIdle();
    if (*job == nullptr) continue;
    // Reading goes on on another thread while this one runs the job.
    {
      AutoLock guard(lock_);
      led_ = false;
    }
    wake_.Set();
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
