// The worker pool: every submitted job comes back once; a cancel drops what
// is queued, stops what runs and returns with every worker joined; and an
// engine object reset or freed in the middle of a file, with blocks queued
// and sorting, cancels them and works on. (Named Engine*, these tests also
// run under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/worker_pool.h"
#include "support/process.h"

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

// Records where in the run order it ran; the first one holds its worker
// until it is let go.
struct OrderJob final : Job {
  std::atomic<int>* next_place = nullptr;
  std::atomic<bool>* go = nullptr;
  int place = -1;
  void run(WorkerScratch&) override {
    place = next_place->fetch_add(1);
    while (go != nullptr && !go->load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
};

TEST(EnginePool, QueuedJobsRunByOrderThenBySubmission) {
  WorkerPool pool(1, 8, &make_scratch, nullptr);
  ASSERT_EQ(pool.start(), Status::kOk);
  std::atomic<int> next_place{0};
  std::atomic<bool> go{false};
  OrderJob holder;
  holder.next_place = &next_place;
  holder.go = &go;
  pool.submit(&holder, 5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next_place.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(next_place.load(), 1) << "the first job holds the only worker";
  // Submitted while the worker is held: orders out of turn, some equal.
  const long long orders[] = {7, 3, 9, 3, 0, 7, 4};
  const int expected_place[] = {5, 2, 7, 3, 1, 6, 4};
  std::vector<OrderJob> jobs(std::size(orders));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].next_place = &next_place;
    pool.submit(&jobs[i], orders[i]);
  }
  go.store(true);
  for (std::size_t i = 0; i <= jobs.size(); ++i) ASSERT_NE(pool.take_done(true), nullptr);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].place, expected_place[i]) << "job " << i << " of order " << orders[i];
  }
}

// One call with the whole input and room for a part of the output.
template <typename Object, typename Call>
std::string one_call(Object& object, const std::string& input, bool end, Call call) {
  std::string room(64 << 10, '\0');
  InBuffer in{reinterpret_cast<const uint8_t*>(input.data()), input.size(), 0};
  OutBuffer out{reinterpret_cast<uint8_t*>(room.data()), room.size(), 0};
  bool finished = false;
  EXPECT_EQ(call(object, in, out, end, &finished), Status::kOk);
  return room.substr(0, out.pos);
}
Status compress_call(Encoder& e, InBuffer& in, OutBuffer& out, bool end, bool* finished) {
  return e.compress(in, out, end, finished);
}
Status decompress_call(Decoder& d, InBuffer& in, OutBuffer& out, bool end, bool* finished) {
  return d.decompress(in, out, end, finished);
}

// The whole output of one object, in pieces of 64 KiB.
template <typename Object, typename Call>
std::string whole(Object& object, const std::string& input, Call call) {
  std::string result;
  InBuffer in{reinterpret_cast<const uint8_t*>(input.data()), input.size(), 0};
  std::string room(64 << 10, '\0');
  for (bool finished = false; !finished;) {
    OutBuffer out{reinterpret_cast<uint8_t*>(room.data()), room.size(), 0};
    EXPECT_EQ(call(object, in, out, true, &finished), Status::kOk);
    if (::testing::Test::HasFailure()) break;
    result.append(room, 0, out.pos);
  }
  return result;
}

TEST(EnginePool, ResetAndFreeInTheMiddleOfAFileCancelTheBlocksInFlight) {
  constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of -b1
  // Twelve blocks of -b1: a period of random bytes, on which the two-stage
  // sort works long before it gives up, then random bytes.
  const std::string periodic_unit = tavik_test::random_bytes(3000, 5);
  std::string input;
  while (input.size() < 6 * kUnit) input += periodic_unit;
  input.resize(6 * kUnit);
  input += tavik_test::random_bytes(6 * kUnit, 6);
  const std::string small = tavik_test::random_bytes(kUnit + 77, 7);

  EngineSettings settings;
  settings.block_factor = 1;
  settings.threads = 4;
  Encoder fresh;
  ASSERT_EQ(fresh.start(settings), Status::kOk);
  const std::string small_packed = whole(fresh, small, compress_call);
  ASSERT_EQ(fresh.start(settings), Status::kOk);
  const std::string packed = whole(fresh, input, compress_call);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Encoder encoder;
    ASSERT_EQ(encoder.start(settings), Status::kOk);
    one_call(encoder, input, false, compress_call);  // blocks queued and sorting
    ASSERT_EQ(encoder.start(settings), Status::kOk);
    EXPECT_TRUE(whole(encoder, small, compress_call) == small_packed);
    one_call(encoder, input, false, compress_call);  // freed with blocks in flight

    Decoder decoder;
    ASSERT_EQ(decoder.start(settings), Status::kOk);
    one_call(decoder, packed.substr(0, packed.size() / 2), false, decompress_call);
    ASSERT_EQ(decoder.start(settings), Status::kOk);
    EXPECT_TRUE(whole(decoder, small_packed, decompress_call) == small);
    one_call(decoder, packed, false, decompress_call);
  }
}

}  // namespace
}  // namespace tavik
