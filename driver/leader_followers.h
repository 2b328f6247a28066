// The session's threads that read the driver's records and run the dispatch jobs, as leader and
// followers. One thread at a time leads: it reads. When what it read leaves a job and no job
// runs, it hands the lead to a follower and runs that job itself, and the next ones, so that a
// handler runs on the thread that read its record while reading never waits for a handler. One
// job runs at a time, whichever thread runs it, and a follower woken for a job that another
// thread posted runs it in the same way. Each thread is a worker of the dispatch queue: it calls
// onWorkerStart when it starts and onWorkerStop when it ends.
//
// A follower is handed the lead without being woken where the driver's reads are served from a
// descriptor: it is told to wake when that descriptor has something to read, which is when there
// is reading to do; a leader that finds the lead still free after its jobs takes it back.
#ifndef DRIVER_LEADER_FOLLOWERS_H_
#define DRIVER_LEADER_FOLLOWERS_H_

#include <functional>
#include <memory>
#include <vector>

#include "driver/event_queue.h"
#include "driver/jobs.h"
#include "driver/worker_pool.h"
#include "platform/sync.h"

namespace nfapi {

class LeaderFollowers : public JobWaker {
 public:
  // One turn of the lead: reads a batch and files it, and sets `served` to the descriptor the
  // driver served the reads from (-1: none). False when reading has ended (the stop, or a failed
  // read); every thread then ends.
  using Lead = std::function<bool(int* served)>;

  // `jobs` and `handlers` outlive the threads.
  LeaderFollowers(EventQueue<NFEvent>& jobs, const EventHandlers* handlers, Lead lead);
  ~LeaderFollowers() override { Stop(); }
  LeaderFollowers(const LeaderFollowers&) = delete;
  LeaderFollowers& operator=(const LeaderFollowers&) = delete;

  // Starts `threads` - 1 threads (at least one in all); the caller's is the last one (Run).
  // False when a thread cannot be started; those that did are stopped again.
  [[nodiscard]] bool Start(int threads);
  // Takes part on the calling thread until the lead ends; then every thread ends.
  void Run();
  // Ends every thread and waits for the started ones; a job that runs is finished first.
  void Stop();

  // A job may wait: a follower takes it unless one runs.
  void Wake() override { wake_.Set(); }

 private:
  void Take(size_t self);
  // Takes the lead if it is free; a follower told to watch for reading is told no more.
  bool TryLead();
  // Leads until a batch leaves a job to run, or reading ends (false).
  bool LeadUntilAJob(size_t self, ThreadJob** job);
  void RunJobs(ThreadJob* job);
  void End();

  EventQueue<NFEvent>& jobs_;
  const Lead lead_;
  platform::CriticalSection lock_{4000};
  bool led_ = false;   // a thread leads; guarded by lock_
  int watching_ = -1;  // the follower told to watch for reading; guarded by lock_
  platform::Event wake_{platform::Event::Reset::kAuto, false};
  platform::Event stop_{platform::Event::Reset::kManual, false};
  // One wait per thread, the caller's (Run) first; made by Start.
  std::vector<std::unique_ptr<platform::WatchedWait>> waits_;
  std::vector<std::unique_ptr<platform::Thread>> threads_;
};

}  // namespace nfapi

#endif  // DRIVER_LEADER_FOLLOWERS_H_
