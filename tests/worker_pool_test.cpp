// The worker pool on its own: every submitted job comes back once, and a
// cancel drops what is queued, stops what runs and returns with every worker
// joined. (Named Engine*, these tests also run under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/worker_pool.h"

namespace tavik {
namespace {

std::unique_ptr<WorkerScratch> make_scratch(const void*) {
  return std::unique_ptr<WorkerScratch>(new (std::nothrow) WorkerScratch());
}

// Runs until it is stopped when hold is set; counts its runs and stops.
struct TestJob final : Job {
  bool hold = false;
  std::atomic<int> runs{0};
  std::atomic<bool> stopped{false};
  void run(WorkerScratch&) override {
    runs.fetch_add(1);
    while (hold && !stopped.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  void stop() override { stopped.store(true); }
};

TEST(EnginePool, EveryJobComesBackOnceWithAndWithoutWorkers) {
  for (const int workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    constexpr int kCapacity = 5;
    WorkerPool pool(workers, kCapacity, &make_scratch, nullptr);
    ASSERT_EQ(pool.start(), Status::kOk);
    std::vector<TestJob> jobs(40);
    std::set<Job*> back;
    std::size_t next = 0;
    int outstanding = 0;
    while (back.size() < jobs.size()) {
      // Keeps the pool full, then takes back one at a time.
      while (outstanding < kCapacity && next < jobs.size()) {
        pool.submit(&jobs[next++]);
        ++outstanding;
      }
      Job* done = pool.take_done(true);
      ASSERT_NE(done, nullptr);
      EXPECT_TRUE(back.insert(done).second) << "a job came back twice";
      --outstanding;
    }
    EXPECT_EQ(pool.take_done(true), nullptr);  // none outstanding: no wait
    for (const TestJob& job : jobs) EXPECT_EQ(job.runs.load(), 1);
  }
}

TEST(EnginePool, CancelDropsQueuedJobsAndStopsRunningOnes) {
  constexpr int kWorkers = 2;
  constexpr int kJobs = 6;
  WorkerPool pool(kWorkers, kJobs, &make_scratch, nullptr);
  ASSERT_EQ(pool.start(), Status::kOk);
  std::vector<TestJob> jobs(kJobs);
  for (TestJob& job : jobs) {
    job.hold = true;
    pool.submit(&job);
  }
  // Two workers are started (the second as the second job finds none idle)
  // and each holds a job until it is stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto running = [&] {
    int n = 0;
    for (const TestJob& job : jobs) n += job.runs.load();
    return n;
  };
  while (running() < kWorkers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(running(), kWorkers);
  pool.cancel();  // returns only once the held jobs have stopped
  int ran = 0;
  for (const TestJob& job : jobs) {
    EXPECT_EQ(job.stopped.load(), job.runs.load() == 1) << "stopped: the running ones, only they";
    ran += job.runs.load();
  }
  EXPECT_EQ(ran, kWorkers) << "a queued job ran after the cancel";
  EXPECT_EQ(pool.take_done(true), nullptr);
  pool.cancel();  // again: nothing
}

}  // namespace
}  // namespace tavik
