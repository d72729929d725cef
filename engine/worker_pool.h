// Worker threads that take whole block jobs from one queue and hand them back
// through another. A job belongs to exactly one thread at a time: to the
// thread that drives the engine until it is submitted, to one worker while it
// runs, and to the driving thread again once it is taken back. The queues are
// the only state the threads share.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tavik {

// What a worker keeps between jobs (block-sized scratch, sort tables).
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
};

class WorkerPool {
 public:
  using ScratchFactory = std::unique_ptr<WorkerScratch> (*)(const void* context);

  // Up to max_workers threads, started one at a time as jobs find no idle
  // worker, so that a run with fewer blocks than workers starts fewer.
  // make_scratch(context) gives each worker its scratch (null: out of
  // memory, which the worker reports through the jobs with a null scratch...
  // it never does: a factory returns an object whose buffers grow on use).
  WorkerPool(int max_workers, ScratchFactory make_scratch, const void* context);
  ~WorkerPool();  // lets running jobs finish, then joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands a job to the workers. When no worker thread can be started at all,
  // the job runs here, on the calling thread, with a scratch of its own.
  void submit(Job* job);
  // The next finished job, waiting for one when wait is set; null when none
  // is finished (and, with wait, none is outstanding either).
  Job* take_done(bool wait);

 private:
  static void* thread_main(void* self);
  void work();
  bool start_worker();

  // Stack of each worker: the stages keep their large tables in the scratch
  // and use explicit stacks instead of recursion, so a small stack suffices;
  // it is set rather than inherited from the process's limit.
  static constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

  const int max_workers_;
  ScratchFactory make_scratch_;
  const void* context_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Job*> todo_;
  std::deque<Job*> done_;
  int idle_ = 0;
  bool closing_ = false;
  std::vector<pthread_t> threads_;
  int outstanding_ = 0;  // submitted, not yet taken back; touched only by the driving thread
  std::unique_ptr<WorkerScratch> inline_scratch_;
};

}  // namespace tavik
