// Worker threads that take jobs from a source until they are stopped.
#ifndef DRIVER_WORKER_POOL_H_
#define DRIVER_WORKER_POOL_H_

#include <memory>
#include <vector>

#include "platform/sync.h"

namespace nfapi {

class ThreadJob {
 public:
  virtual ~ThreadJob() = default;
  virtual void Execute() = 0;
};

// Where a pool's workers get their jobs; called from the worker threads.
class ThreadJobSource {
 public:
  virtual ~ThreadJobSource() = default;
  // The next job to run, or null.
  virtual ThreadJob* NextJob() = 0;
  // `job` has run; the source takes it back.
  virtual void JobFinished(ThreadJob* job) = 0;
  virtual void WorkerStarted() = 0;
  virtual void WorkerStopped() = 0;
};

// What a queue wakes when a job waits for a thread.
class JobWaker {
 public:
  virtual ~JobWaker() = default;
  virtual void Wake() = 0;
};

class WorkerPool : public JobWaker {
 public:
  // `source` is the pool's owner and outlives it.
  explicit WorkerPool(ThreadJobSource& source) : source_(source) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `count` workers (one per processor when 0 or less). False when a thread cannot be
  // started; the ones that did are stopped again.
  [[nodiscard]] bool Start(int count);
  // Stops every worker and waits for each; a job that runs is finished first.
  void Stop();
  // One worker takes the next job.
  void Wake() override { job_available_.Set(); }

 private:
  void Run();

  ThreadJobSource& source_;
  std::vector<std::unique_ptr<platform::Thread>> threads_;
  platform::Event job_available_{platform::Event::Reset::kAuto, false};
  platform::Event stop_{platform::Event::Reset::kManual, false};
};

}  // namespace nfapi

#endif  // DRIVER_WORKER_POOL_H_
