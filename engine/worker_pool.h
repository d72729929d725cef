// Worker threads that take whole block jobs from one queue and hand them back
// through another. A job belongs to exactly one thread at a time: to the
// thread that drives the engine until it is submitted, to one worker while it
// runs, and to the driving thread again once it is taken back (or once the
// pool is cancelled). The queues and the workers' current jobs are the only
// state the threads share, all under one mutex.
//
// Nothing here can end the process: every piece of memory the pool needs
// (both queues, the worker slots, each worker's scratch object) is taken on
// the driving thread, without throwing, before the worker that uses it
// starts, and a worker thread allocates nothing of the pool's. A worker that
// cannot be started leaves the pool with the workers it has.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/status.h"

namespace tavik {

// What a worker keeps between jobs (block-sized scratch, sort tables). Made
// by the driving thread before the worker starts; its buffers may grow while
// the worker runs jobs, through allocation that reports failure.
class WorkerScratch {
 public:
  virtual ~WorkerScratch() = default;
};

class Job {
 public:
  virtual ~Job() = default;
  // Runs the job's stages with the worker's scratch. Never throws; a failure
  // is recorded in the job.
  virtual void run(WorkerScratch& scratch) = 0;
  // Asks a running job to finish early because its result is no longer
  // wanted. Called from another thread while run may be running, so it may
  // only set something run watches (an atomic flag). By default a job runs
  // to its end.
  virtual void stop() {}
};

// Keeps a job that is done with for reuse. When the list cannot grow, the
// job is freed instead (the list's growth allocates before it takes the
// pointer, so nothing else owns it then).
template <typename J>
void keep_spare(std::vector<std::unique_ptr<J>>& spare, J* job) noexcept {
  try {
    spare.emplace_back(job);
  } catch (...) {
    delete job;
  }
}

class WorkerPool {
 public:
  // The worker's scratch, or null when the memory cannot be had. Called on
  // the driving thread; must not throw.
  using ScratchFactory = std::unique_ptr<WorkerScratch> (*)(const void* context);

  // Up to max_workers threads (0: every job runs on the calling thread, in
  // submit). capacity: the most jobs that are ever submitted and not yet
  // taken back at once; both queues hold that many. Nothing is allocated
  // until start.
  WorkerPool(int max_workers, int capacity, ScratchFactory make_scratch, const void* context);
  ~WorkerPool();  // cancel
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes the queues and the worker slots, then starts the first worker (or,
  // with no workers, makes the calling thread's scratch). kOutOfMemory when
  // any of it cannot be had, the first worker's thread included; the pool
  // must then not be used. Called once, before submit.
  Status start();

  // Hands a job to the workers; with no workers, runs it here. Fewer than
  // capacity jobs may be outstanding (submitted, not taken back). Workers
  // after the first are started one at a time as jobs find no idle worker,
  // so that a run with fewer blocks than workers starts fewer; once one
  // fails to start, no further one is tried and the jobs go to the workers
  // that run. The queued jobs run in ascending order (their place in the
  // file, say), those of one order in the order submitted: the work that
  // the output waits for first.
  void submit(Job* job, long long order = 0);
  // The next finished job, waiting for one when wait is set; null when none
  // is finished (and, with wait, none is outstanding either).
  Job* take_done(bool wait);

  // Drops the queued jobs without running them, asks the running ones to
  // stop (Job::stop), waits for them and joins every worker. Afterwards
  // every submitted job belongs to the driving thread again, take_done gives
  // none and submit must not be called. Calling it again does nothing.
  void cancel();

 private:
  // A fixed-capacity first-in first-out queue of jobs, taken once.
  class Queue {
   public:
    bool allocate(int capacity);
    bool empty() const { return count_ == 0; }
    int size() const { return count_; }
    void push(Job* job);  // never beyond capacity: see submit
    Job* pop();
    void clear() { head_ = count_ = 0; }

   private:
    std::unique_ptr<Job*[]> slots_;
    int capacity_ = 0;
    int head_ = 0;
    int count_ = 0;
  };

  // A fixed-capacity queue that gives the job of the least order first, and
  // of jobs of one order the first pushed; taken once. Its jobs are kept by
  // descending order, the next one last, so a push moves the few queued
  // jobs that go first and a pop moves none.
  class OrderedQueue {
   public:
    bool allocate(int capacity);
    bool empty() const { return count_ == 0; }
    int size() const { return count_; }
    void push(Job* job, long long order);  // never beyond capacity: see submit
    Job* pop() { return slots_[--count_].job; }
    void clear() { count_ = 0; }

   private:
    struct Entry {
      Job* job;
      long long order;
    };
    std::unique_ptr<Entry[]> slots_;
    int capacity_ = 0;
    int count_ = 0;
  };

  // One worker thread and what it owns.
  struct Slot {
    WorkerPool* pool = nullptr;  // set by the driving thread before the thread starts
    // Made by the driving thread before the thread starts; then used only by
    // the worker, and freed with the pool once the worker is joined.
    std::unique_ptr<WorkerScratch> scratch;
    pthread_t thread{};    // driving thread only: written by pthread_create, read to join
    Job* running = nullptr;  // under mutex_: the job the worker is running, or null
  };

  static void* thread_main(void* slot);
  void work(Slot& slot);
  bool start_worker();  // driving thread, outside mutex_

  // Stack of each worker: the stages keep their large tables in the scratch
  // and use explicit stacks instead of recursion, so a small stack suffices;
  // it is set rather than inherited from the process's limit.
  static constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

  // Set at construction, read-only after.
  const int max_workers_;
  const int capacity_;
  const ScratchFactory make_scratch_;
  const void* const context_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // todo_ has a job, or closing_
  std::condition_variable job_done_;    // done_ has a job
  OrderedQueue todo_;   // under mutex_: submitted, not yet taken by a worker
  Queue done_;          // under mutex_: finished, not yet taken back
  int idle_ = 0;        // under mutex_: workers waiting for a job
  bool closing_ = false;  // under mutex_: set by cancel; workers then take no job

  // Driving thread only (start, submit, take_done, cancel).
  std::unique_ptr<Slot[]> slots_;  // max_workers_ of them, taken by start
  int started_ = 0;                // slots whose thread runs (or ran): each is joined by cancel
  bool start_failed_ = false;      // a worker did not start: no further one is tried
  int outstanding_ = 0;            // submitted, not yet taken back
  std::unique_ptr<WorkerScratch> inline_scratch_;  // with no workers: the calling thread's
};

}  // namespace tavik
