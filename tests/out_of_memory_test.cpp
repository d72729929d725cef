// Memory that runs out, in a child process: under a limit on its address
// space, and with every allocation failing on its worker threads after a
// given number. Each run either finishes with the right bytes or fails with
// "Out of Memory" and status 1 (the C API: TAVIK_OUT_OF_MEMORY); it is never
// ended by a signal, and what a failed run wrote is the start of the right
// output. Neither way of taking memory away works under a sanitizer, so the
// sanitizer builds skip these tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/guarded_run.h"
#include "support/process.h"

extern char** environ;

using tavik_test::read_file;
using tavik_test::RunOptions;
using tavik_test::RunResult;
using tavik_test::TempDir;

namespace {

#ifdef TAVIK_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Built only without a sanitizer: the failing allocator to preload, and the
// program that makes one call of the C API.
#ifdef TAVIK_FAIL_ON_WORKERS
constexpr const char* kFailOnWorkers = TAVIK_FAIL_ON_WORKERS;
constexpr const char* kApiProbe = TAVIK_API_PROBE;
#else
constexpr const char* kFailOnWorkers = nullptr;
constexpr const char* kApiProbe = nullptr;
#endif

constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of -b1
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr unsigned kDeadline = 300;

// Three and a half blocks of -b10 (seventeen and a half of -b2), random
// bytes: they sort fast and need the whole of every table.
struct Files {
  TempDir dir;
  std::string plain = dir.file("plain");
  std::string packed_b10 = dir.file("packed_b10.tvk");  // -b10
  std::string packed_b2 = dir.file("packed_b2.tvk");    // -b2
  std::string input = tavik_test::random_bytes(35 * kUnit, 17);
  Files() {
    tavik_test::write_file(plain, input);
    for (const auto& [factor, path] : {std::pair{"-b10", packed_b10}, std::pair{"-b2", packed_b2}}) {
      const RunResult r = tavik_test::run_tavik({"-e", factor, "-t8", plain, path});
      if (r.status != 0) throw std::runtime_error("compressing the test input failed: " + r.err);
    }
  }
};
const Files& files() {
  static const Files f;
  return f;
}

enum class Outcome { kFails, kEither, kFinishes };

// Checks one run that may have had too little memory: a normal end with the
// right output, or the out-of-memory failure with a prefix of it.
void expect_ok_or_out_of_memory(const RunResult& r, const std::string& output, const std::string& right,
                                Outcome expected) {
  ASSERT_EQ(tavik_test::misbehaviour(r), "");
  if (r.status == 0) {
    EXPECT_NE(expected, Outcome::kFails) << "finished although it could not have had the memory";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(output == right) << "finished with wrong bytes";
  } else {
    EXPECT_NE(expected, Outcome::kFinishes) << "failed although it had the memory";
    EXPECT_EQ(r.err, "Out of Memory\n");
    EXPECT_TRUE(output.size() <= right.size() && right.compare(0, output.size(), output) == 0)
        << "a failed run wrote bytes that are not the start of the right output";
  }
}

// Address space limits for -b10 (5 MiB blocks). One thread needs 50 to
// 60 MiB for such blocks, eight threads several times that: up to 36 MiB
// every run fails (the process itself starts in about 6 MiB). Above, a run
// may fail part of the way through, with some workers' tables or blocks had
// and others refused (measured: -t1 finishes from 64 MiB on, -t8 decompresses
// at 96 MiB and compresses at none of these).
TEST(OutOfMemory, AddressSpaceLimitBothWaysAtOneAndEightThreads) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than any limit here";
  const Files& f = files();
  const std::string packed = read_file(f.packed_b10);
  TempDir out;
  const struct {
    std::size_t mib;
    Outcome expected;
  } limits[] = {{12, Outcome::kFails},  {24, Outcome::kFails},  {36, Outcome::kFails},
                {48, Outcome::kEither}, {64, Outcome::kEither}, {96, Outcome::kEither}};
  for (const char* direction : {"-e", "-d"}) {
    const bool encode = direction[1] == 'e';
    for (const char* threads : {"-t1", "-t8"}) {
      for (const auto& limit : limits) {
        SCOPED_TRACE(std::string(direction) + " " + threads + " at " + std::to_string(limit.mib) + " MiB");
        const std::string result = out.file("result");
        std::remove(result.c_str());
        RunOptions options;
        options.timeout_seconds = kDeadline;
        options.address_space = limit.mib * kMiB;
        const RunResult r = tavik_test::run_tavik_with(
            {direction, "-b10", threads, encode ? f.plain : f.packed_b10, result}, options);
        expect_ok_or_out_of_memory(r, read_file(result), encode ? packed : f.input, limit.expected);
      }
    }
  }
}

// The automatic thread count (-t0, the default) counts what every worker
// thread takes besides the tables, its stack and the heap arena the C library
// gives it, so a limit that one and two threads live with never fails it:
// it starts fewer workers instead. (It used to fail from 150 MiB to 232 MiB
// at -b2, counting the tables alone.)
TEST(OutOfMemory, AutomaticThreadCountFitsTheAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than any limit here";
  const Files& f = files();
  const std::string packed = read_file(f.packed_b2);
  TempDir out;
  for (const std::size_t mib : {150, 180, 232}) {
    for (const char* direction : {"-e", "-d"}) {
      const bool encode = direction[1] == 'e';
      SCOPED_TRACE(std::string(direction) + " -t0 at " + std::to_string(mib) + " MiB");
      const std::string result = out.file("result");
      std::remove(result.c_str());
      RunOptions options;
      options.timeout_seconds = kDeadline;
      options.address_space = mib * kMiB;
      const RunResult r =
          tavik_test::run_tavik_with({direction, "-t0", encode ? f.plain : f.packed_b2, result}, options);
      expect_ok_or_out_of_memory(r, read_file(result), encode ? packed : f.input, Outcome::kFinishes);
    }
  }
}

// The child's environment: ours, with the failing allocator preloaded; the
// named variable gives the count of successes.
std::vector<std::string> failing_environment(const char* variable, long successes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("LD_PRELOAD=", 0) != 0 && var.rfind("TAVIK_FAIL_", 0) != 0) env.push_back(var);
  }
  env.push_back(std::string("LD_PRELOAD=") + kFailOnWorkers);
  env.push_back(std::string(variable) + "=" + std::to_string(successes));
  return env;
}

// One run of the executable at -b2 -t4 in env, in either direction, into
// result, checked against the right output.
void check_failing_run(const Files& f, const char* direction, const std::vector<std::string>& env,
                       const std::string& result, Outcome expected) {
  const bool encode = direction[1] == 'e';
  RunOptions options;
  options.timeout_seconds = kDeadline;
  options.env = &env;
  const RunResult r =
      tavik_test::run_tavik_with({direction, "-b2", "-t4", encode ? f.plain : f.packed_b2, result}, options);
  expect_ok_or_out_of_memory(r, read_file(result), encode ? read_file(f.packed_b2) : f.input, expected);
}

// Successes before the workers' allocations fail: none (the first scratch
// table is refused), a few (a worker has some of its tables, or a block
// gets through and a later one does not), and enough for the whole file.
struct Successes {
  long count;
  Outcome expected;
};
constexpr Successes kSuccesses[] = {
    {0, Outcome::kFails},   {1, Outcome::kEither},  {2, Outcome::kEither},  {3, Outcome::kEither},
    {5, Outcome::kEither},  {8, Outcome::kEither},  {20, Outcome::kEither}, {1000000, Outcome::kFinishes}};

TEST(OutOfMemory, WorkerAllocationsFailThroughTheExecutable) {
  if (kFailOnWorkers == nullptr) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by preloading";
  const Files& f = files();
  TempDir out;
  for (const char* direction : {"-e", "-d"}) {
    for (const Successes& s : kSuccesses) {
      SCOPED_TRACE(std::string(direction) + " -t4 after " + std::to_string(s.count) + " allocations");
      const std::string result = out.file("result");
      std::remove(result.c_str());
      check_failing_run(f, direction, failing_environment("TAVIK_FAIL_AFTER", s.count), result, s.expected);
    }
  }
}

// A worker thread that cannot be started: with none at all the object
// cannot work (out of memory); with one or more it works with those, and the
// output is the same.
TEST(OutOfMemory, WorkerThreadsThatCannotStart) {
  if (kFailOnWorkers == nullptr) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by preloading";
  const Files& f = files();
  TempDir out;
  const struct {
    long threads;
    Outcome expected;
  } cases[] = {{0, Outcome::kFails}, {1, Outcome::kFinishes}, {2, Outcome::kFinishes}};
  for (const char* direction : {"-e", "-d"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(direction) + " -t4 with " + std::to_string(c.threads) + " threads started");
      const std::string result = out.file("result");
      std::remove(result.c_str());
      check_failing_run(f, direction, failing_environment("TAVIK_FAIL_THREADS_AFTER", c.threads), result,
                        c.expected);
    }
  }
}

TEST(OutOfMemory, WorkerAllocationsFailThroughTheCApi) {
  if (kFailOnWorkers == nullptr) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by preloading";
  const Files& f = files();
  const std::string packed = read_file(f.packed_b2);
  for (const char* call : {"compress", "decompress"}) {
    const bool encode = call[0] == 'c';
    for (const Successes& s : kSuccesses) {
      SCOPED_TRACE(std::string(call) + " with 4 threads after " + std::to_string(s.count) + " allocations");
      const std::vector<std::string> env = failing_environment("TAVIK_FAIL_AFTER", s.count);
      RunOptions options;
      options.timeout_seconds = kDeadline;
      options.env = &env;
      options.program = kApiProbe;
      const RunResult r = tavik_test::run_tavik_with(
          {call, "4", encode ? f.plain : f.packed_b2, std::to_string(f.input.size())}, options);
      ASSERT_EQ(r.status, 0) << "the call did not return: " << r.err;
      if (r.err == "0\n") {
        EXPECT_NE(s.expected, Outcome::kFails);
        EXPECT_TRUE(r.out == (encode ? packed : f.input)) << "returned TAVIK_OK with wrong bytes";
      } else {
        EXPECT_NE(s.expected, Outcome::kFinishes);
        EXPECT_EQ(r.err, "-5\n");  // TAVIK_OUT_OF_MEMORY
      }
    }
  }
}
}  // namespace
