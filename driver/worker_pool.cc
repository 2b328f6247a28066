#include "driver/worker_pool.h"

#include <thread>

namespace nfapi {

bool WorkerPool::Start(int count) {
  if (count <= 0) count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  stop_.ResetEvent();
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<platform::Thread> thread(platform::Thread::Start([this] { Run(); }));
    if (!thread) {
      Stop();
      return false;
    }
    threads_.push_back(std::move(thread));
  }
  return true;
}

void WorkerPool::Stop() {
  stop_.Set();
  for (auto& thread : threads_) thread->Wait(platform::kInfinite);
  threads_.clear();
}

void WorkerPool::Run() {
  source_.WorkerStarted();
  // The stop event comes first, so that a stream of jobs cannot keep a worker from stopping.
  platform::Event* const events[] = {&stop_, &job_available_};
  while (platform::WaitAny(events, platform::kInfinite) == platform::kWaitObject0 + 1) {
    if (ThreadJob* job = source_.NextJob()) {
      job->Execute();
      source_.JobFinished(job);
    }
  }
  source_.WorkerStopped();
}

}  // namespace nfapi
