// A queue of per-endpoint events feeding a worker pool. Events of one endpoint merge into one
// pending bit mask while they wait, and an endpoint whose job runs gets no second job until the
// first has finished, so one endpoint is never handled by two workers at once. Workers are woken
// after the queue's lock is left: one woken under it would only wait for it.
#ifndef DRIVER_EVENT_QUEUE_H_
#define DRIVER_EVENT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "driver/auto_lock.h"
#include "driver/buffer_pool.h"
#include "driver/jobs.h"
#include "driver/nfapi.h"
#include "driver/protocol.h"
#include "driver/worker_pool.h"
#include "platform/sync.h"

namespace nfapi {

// The endpoint kind that a record code concerns, or 0 when the code has no job. Code 30 has no
// record on this side but belongs to the TCP codes all the same.
inline int32_t KindOfCode(uint32_t code) {
  if (code <= kTcpCanSend || code == kTcpConnectRequest || code == kEcho || code == 30) {
    return kTcpEndpoint;
  }
  if ((code >= kUdpCreated && code <= kUdpCanSend) || code == kUdpConnectRequest) {
    return kUdpEndpoint;
  }
  return 0;
}

// `Job` is NFEvent or NFEventOut.
template <typename Job>
class EventQueue : public ThreadJobSource {
 public:
  EventQueue() = default;
  ~EventQueue() override { Stop(); }

  // Starts the workers; each calls the handlers' onWorkerStart first and onWorkerStop last.
  // `handlers` outlives the pool.
  [[nodiscard]] bool Start(const EventHandlers* handlers, int workers) {
    handlers_ = handlers;
    waker_ = &pool_;
    return pool_.Start(workers);
  }
  // For threads of the caller's that run the jobs (see TakeIfIdle): `waker` is woken where the
  // pool's workers would be. Both outlive the queue's use.
  void Attach(const EventHandlers* handlers, JobWaker* waker) {
    handlers_ = handlers;
    waker_ = waker;
  }
  // Back to the queue's own pool, once the caller's threads have ended.
  void Detach() { waker_ = &pool_; }
  // Stops and waits for the workers.
  void Stop() { pool_.Stop(); }

  // Records that `code` was seen for `id`. The caller wakes the workers afterwards (Wake).
  void Add(ENDPOINT_ID id, uint32_t code) {
    int32_t kind = KindOfCode(code);
    if (kind == 0) return;
    AutoLock guard(lock_);
    AddLocked(kind, id, code);
  }
  // Add, then wake a worker unless the queue is suspended.
  void Post(ENDPOINT_ID id, uint32_t code) {
    int32_t kind = KindOfCode(code);
    if (kind == 0) return;
    bool wake;
    {
      AutoLock guard(lock_);
      AddLocked(kind, id, code);
      wake = !suspended_;
    }
    if (wake) waker_->Wake();
  }
  // A worker woken with nothing to take would only cost two context switches.
  void Wake() {
    bool wake;
    {
      AutoLock guard(lock_);
      wake = !suspended_ && !order_.empty();
    }
    if (wake) waker_->Wake();
  }

  // While suspended, added events wait without waking the workers, so that they can merge.
  // What waited when the queue was resumed is handed out in full even if it is suspended again
  // meanwhile: a wake-up brings one job, and the rest would otherwise wait for the next resume.
  void Suspend() {
    AutoLock guard(lock_);
    suspended_ = true;
  }
  void Resume() {
    bool wake;
    {
      AutoLock guard(lock_);
      wake = ResumeLocked();
    }
    if (wake) waker_->Wake();
  }
  // Resume for the one thread that will take what waits itself (TakeIfIdle): nobody is woken.
  void ResumeQuietly() {
    AutoLock guard(lock_);
    (void)ResumeLocked();
  }

  // Whether a job of the endpoint waits or runs.
  bool Busy(int32_t kind, ENDPOINT_ID id) {
    AutoLock guard(lock_);
    return PendingOf(kind).count(id) != 0 || RunningOf(kind).count(id) != 0;
  }

  // Waiting entries: the order list and both pending maps.
  size_t Size() {
    AutoLock guard(lock_);
    return order_.size() + tcp_pending_.size() + udp_pending_.size();
  }
  platform::Event& job_done() { return job_done_; }

  // Drops everything waiting, for a session that ended.
  void Clear() {
    AutoLock guard(lock_);
    order_.clear();
    tcp_pending_.clear();
    udp_pending_.clear();
    tcp_running_.clear();
    udp_running_.clear();
    suspended_ = false;
    released_ = 0;
    runner_ = false;
  }

  ThreadJob* NextJob() override {
    AutoLock guard(lock_);
    return NextJobLocked();
  }

  // For the caller's threads (Attach), which take turns at running jobs, one job at a time: the
  // next job, unless a job of theirs runs or nothing may be handed out (suspended). A thread that
  // gets one runs it and the ones that FinishAndTakeNext hands it, until that gives none.
  ThreadJob* TakeIfIdle() {
    AutoLock guard(lock_);
    if (runner_ || (suspended_ && released_ == 0)) return nullptr;
    ThreadJob* job = NextJobLocked();
    runner_ = job != nullptr;
    return job;
  }
  ThreadJob* FinishAndTakeNext(ThreadJob* finished) {
    ThreadJob* next;
    {
      AutoLock guard(lock_);
      FinishLocked(finished);
      next = suspended_ && released_ == 0 ? nullptr : NextJobLocked();
      runner_ = next != nullptr;
    }
    job_done_.Set();
    return next;
  }

  void JobFinished(ThreadJob* finished) override {
    bool wake;
    {
      AutoLock guard(lock_);
      FinishLocked(finished);
      wake = (!suspended_ || released_ > 0) && !order_.empty();
    }
    job_done_.Set();
    if (wake) waker_->Wake();
  }

  void WorkerStarted() override { handlers_->onWorkerStart(); }
  void WorkerStopped() override { handlers_->onWorkerStop(); }

 private:
  bool ResumeLocked() {
    suspended_ = false;
    released_ = order_.size();
    return released_ > 0;
  }

  void FinishLocked(ThreadJob* finished) {
    auto* job = static_cast<Job*>(finished);
    RunningOf(job->kind()).erase(job->id());
    Pool().Delete(job);
  }

  ThreadJob* NextJobLocked() {
    for (auto entry = order_.begin(); entry != order_.end();) {
      auto [kind, id] = *entry;
      if (RunningOf(kind).count(id)) {
        ++entry;
        continue;
      }
      auto& pending = PendingOf(kind);
      auto bits = pending.find(id);
      if (bits == pending.end()) {
        entry = order_.erase(entry);
        continue;
      }
      Job* job = Pool().New<Job>(kind, id, bits->second);
      // Without memory the entry waits for the next wake-up.
      if (!job) return nullptr;
      pending.erase(bits);
      RunningOf(kind).insert(id);
      order_.erase(entry);
      if (released_ > 0) --released_;
      return job;
    }
    return nullptr;
  }

  void AddLocked(int32_t kind, ENDPOINT_ID id, uint32_t code) {
    auto& pending = PendingOf(kind);
    auto [entry, inserted] = pending.try_emplace(id, 0);
    entry->second |= int32_t{1} << code;
    if (inserted) order_.emplace_back(kind, id);
  }
  std::map<ENDPOINT_ID, int32_t>& PendingOf(int32_t kind) {
    return kind == kTcpEndpoint ? tcp_pending_ : udp_pending_;
  }
  std::set<ENDPOINT_ID>& RunningOf(int32_t kind) {
    return kind == kTcpEndpoint ? tcp_running_ : udp_running_;
  }

  std::list<std::pair<int32_t, ENDPOINT_ID>> order_;  // oldest first
  std::map<ENDPOINT_ID, int32_t> tcp_pending_;
  std::map<ENDPOINT_ID, int32_t> udp_pending_;
  std::set<ENDPOINT_ID> tcp_running_;
  std::set<ENDPOINT_ID> udp_running_;
  platform::Event job_done_{platform::Event::Reset::kAuto, false};
  bool suspended_ = false;
  size_t released_ = 0;  // entries that a resume handed out and no job has taken yet
  bool runner_ = false;  // a thread of the caller's runs jobs (TakeIfIdle)
  const EventHandlers* handlers_ = nullptr;
  WorkerPool pool_{*this};
  JobWaker* waker_ = &pool_;
  platform::CriticalSection lock_{4000};
};

}  // namespace nfapi

#endif  // DRIVER_EVENT_QUEUE_H_
