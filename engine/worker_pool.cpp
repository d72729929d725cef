#include "engine/worker_pool.h"

#include <cassert>
#include <new>

namespace tavik {

bool WorkerPool::Queue::allocate(int capacity) {
  slots_.reset(new (std::nothrow) Job*[static_cast<std::size_t>(capacity)]);
  capacity_ = slots_ != nullptr ? capacity : 0;
  head_ = count_ = 0;
  return slots_ != nullptr;
}

void WorkerPool::Queue::push(Job* job) {
  assert(count_ < capacity_);
  int at = head_ + count_;
  if (at >= capacity_) at -= capacity_;
  slots_[at] = job;
  ++count_;
}

Job* WorkerPool::Queue::pop() {
  Job* job = slots_[head_];
  if (++head_ == capacity_) head_ = 0;
  --count_;
  return job;
}

bool WorkerPool::OrderedQueue::allocate(int capacity) {
  slots_.reset(new (std::nothrow) Entry[static_cast<std::size_t>(capacity)]);
  capacity_ = slots_ != nullptr ? capacity : 0;
  count_ = 0;
  return slots_ != nullptr;
}

void WorkerPool::OrderedQueue::push(Job* job, long long order) {
  assert(count_ < capacity_);
  // Below the jobs of a greater order, above those of its own and less.
  int at = count_;
  while (at > 0 && slots_[at - 1].order <= order) {
    slots_[at] = slots_[at - 1];
    --at;
  }
  slots_[at] = Entry{job, order};
  ++count_;
}

WorkerPool::WorkerPool(int max_workers, int capacity, ScratchFactory make_scratch, const void* context)
    : max_workers_(max_workers), capacity_(capacity), make_scratch_(make_scratch), context_(context) {}

WorkerPool::~WorkerPool() { cancel(); }

Status WorkerPool::start() {
  if (max_workers_ == 0) {
    inline_scratch_ = make_scratch_(context_);
    return inline_scratch_ != nullptr && done_.allocate(capacity_) ? Status::kOk : Status::kOutOfMemory;
  }
  slots_.reset(new (std::nothrow) Slot[static_cast<std::size_t>(max_workers_)]);
  if (slots_ == nullptr || !todo_.allocate(capacity_) || !done_.allocate(capacity_)) {
    return Status::kOutOfMemory;
  }
  // A pool without a worker could run nothing.
  return start_worker() ? Status::kOk : Status::kOutOfMemory;
}

void WorkerPool::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    todo_.clear();  // dropped: they never ran, and they are the driving thread's again
    for (int i = 0; i < started_; ++i) {
      if (slots_[i].running != nullptr) slots_[i].running->stop();
    }
  }
  work_ready_.notify_all();
  for (int i = 0; i < started_; ++i) pthread_join(slots_[i].thread, nullptr);
  started_ = 0;
  // No worker runs any more: the finished jobs are the driving thread's too.
  done_.clear();
  outstanding_ = 0;
}

void* WorkerPool::thread_main(void* slot) {
  auto* s = static_cast<Slot*>(slot);
  s->pool->work(*s);
  return nullptr;
}

void WorkerPool::work(Slot& slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    work_ready_.wait(lock, [this] { return closing_ || !todo_.empty(); });
    --idle_;
    if (closing_) return;
    Job* job = todo_.pop();
    slot.running = job;
    lock.unlock();
    job->run(*slot.scratch);
    lock.lock();
    slot.running = nullptr;
    // Cannot be full: every job in it was submitted and is outstanding.
    done_.push(job);
    job_done_.notify_one();
  }
}

bool WorkerPool::start_worker() {
  if (start_failed_ || started_ == max_workers_) return false;
  // The slot is reserved before the thread exists, so that the handle
  // pthread_create writes is never lost and every started thread is joined.
  Slot& slot = slots_[started_];
  slot.pool = this;
  if (slot.scratch == nullptr) slot.scratch = make_scratch_(context_);
  pthread_attr_t attr;
  bool started = false;
  if (slot.scratch != nullptr && pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, kWorkerStack);
    started = pthread_create(&slot.thread, &attr, &WorkerPool::thread_main, &slot) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    start_failed_ = true;
    return false;
  }
  ++started_;
  return true;
}

void WorkerPool::submit(Job* job, long long order) {
  assert(outstanding_ < capacity_);
  ++outstanding_;
  if (max_workers_ == 0) {
    // One-thread mode: the calling thread is the worker.
    job->run(*inline_scratch_);
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push(job);
    return;
  }
  bool want_worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every idle worker is already promised to a queued job: this one wants
    // another worker, which is started outside the lock.
    want_worker = idle_ <= todo_.size();
    todo_.push(job, order);
  }
  work_ready_.notify_one();
  if (want_worker) start_worker();
}

Job* WorkerPool::take_done(bool wait) {
  if (outstanding_ == 0) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) job_done_.wait(lock, [this] { return !done_.empty(); });
  if (done_.empty()) return nullptr;
  Job* job = done_.pop();
  --outstanding_;
  return job;
}

}  // namespace tavik
