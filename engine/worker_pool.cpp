#include "engine/worker_pool.h"

namespace tavik {

WorkerPool::WorkerPool(int max_workers, ScratchFactory make_scratch, const void* context)
    : max_workers_(max_workers), make_scratch_(make_scratch), context_(context) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  work_ready_.notify_all();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

void* WorkerPool::thread_main(void* self) {
  static_cast<WorkerPool*>(self)->work();
  return nullptr;
}

void WorkerPool::work() {
  std::unique_ptr<WorkerScratch> scratch = make_scratch_(context_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    work_ready_.wait(lock, [this] { return closing_ || !todo_.empty(); });
    --idle_;
    if (todo_.empty()) return;  // closing, nothing left
    Job* job = todo_.front();
    todo_.pop_front();
    lock.unlock();
    job->run(*scratch);
    lock.lock();
    done_.push_back(job);
    job_done_.notify_one();
  }
}

bool WorkerPool::start_worker() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, &WorkerPool::thread_main, this) == 0;
  pthread_attr_destroy(&attr);
  if (started) threads_.push_back(thread);
  return started;
}

void WorkerPool::submit(Job* job) {
  ++outstanding_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every idle worker is already promised to a queued job: start another
    // one while the limit allows. (Only this thread starts workers.)
    const bool want_worker =
        idle_ <= static_cast<int>(todo_.size()) && static_cast<int>(threads_.size()) < max_workers_;
    if (!want_worker || start_worker()) {
      if (!threads_.empty()) {
        todo_.push_back(job);
        work_ready_.notify_one();
        return;
      }
    }
  }
  // No worker thread could be started: the job runs here.
  if (!inline_scratch_) inline_scratch_ = make_scratch_(context_);
  job->run(*inline_scratch_);
  std::lock_guard<std::mutex> lock(mutex_);
  done_.push_back(job);
}

Job* WorkerPool::take_done(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait && outstanding_ > 0) job_done_.wait(lock, [this] { return !done_.empty(); });
  if (done_.empty()) return nullptr;
  Job* job = done_.front();
  done_.pop_front();
  --outstanding_;
  return job;
}

}  // namespace tavik
