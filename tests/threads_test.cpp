// Worker threads through the real executable: for every -t the compressed
// bytes and the -v report (times masked) are those of -t1, decompression
// restores the input whatever -t, and damaged files give the same output,
// messages and statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/guarded_run.h"
#include "support/process.h"
#include "support/report_mask.h"
#include "support/text.h"

using tavik_test::read_file;
using tavik_test::RunResult;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of -b1
constexpr unsigned kDeadline = 900;

// Text of a small vocabulary.
std::string words(std::size_t n, uint32_t seed) {
  return tavik_test::generated_text(n, seed, {.vocabulary = 13, .skewed = false});
}

// Appends whole copies until n is reached, then cuts the surplus: 9 bytes repeated to 524288 take
// 58255 copies, 524295 bytes, and lose the last 7. An empty unit with n above 0 would loop for
// ever.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// make is a function pointer, so a large input is built only when its test runs, not when the
// table is filled. An empty option string means a run without an extra option.
struct Case {
  const char* name;
  std::string (*make)();
  std::vector<const char*> options;  // the option sets it runs with
};

// Keeps at most 2883584 bytes of the real files, five and a half -b1 blocks. With no corpus
// folder, or nothing read from it, 1310720 bytes of generated words take their place, so the case
// still spans several -b1 blocks.
std::string corpus_files() {
  const std::string root = tavik_test::corpus_dir();
  std::string s;
  if (!root.empty()) {
    for (const char* f : {"/canterbury/alice29.txt", "/canterbury/kennedy.xls", "/calgary/pic",
                          "/calgary/progc", "/large/E.coli"}) {
      s += read_file(root + f);
    }
  }
  return s.empty() ? words(5 * kUnit / 2, 1) : s.substr(0, 11 * kUnit / 2);
}
// The two-stage sort gives up on the middle block; later blocks use the
// doubling-sort mode, a periodic one among them.
std::string gives_up_in_the_middle() {
  // The first four pieces are kUnit long, so under -b1 each fills one block exactly; the second is
  // a random 2000-byte string over and over. The last 5000 bytes make a short fifth block.
  return words(kUnit, 2) + repeat(tavik_test::random_bytes(2000, 3), kUnit) + words(kUnit, 4) +
         repeat("abcabcabd", kUnit) + repeat("xy", 5000);
}
std::string exact_blocks() { return words(4 * kUnit, 5); }
std::string empty() { return ""; }
std::string one_byte() { return "q"; }

const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"corpus", corpus_files, {"", "-b1", "-b10", "-s"}},
      {"gives_up_in_the_middle", gives_up_in_the_middle, {"", "-b1", "-s"}},
      {"exact_blocks", exact_blocks, {"", "-b1"}},
      {"empty", empty, {"", "-s"}},
      {"one_byte", one_byte, {"", "-b10"}},
  };
  return list;
}

std::vector<std::string> args_of(const char* option, const char* threads, const char* mode) {
  std::vector<std::string> args = {mode, "-v"};
  // An empty string adds no argument at all: args_of("", "-t1", "-d") gives -d -v -t1. Callers
  // append the input and output paths.
  if (*option != '\0') args.push_back(option);
  if (*threads != '\0') args.push_back(threads);
  return args;
}

class ThreadIdentity : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ThreadIdentity, EveryThreadCountGivesTheOneThreadBytes) {
  const Case& c = cases()[GetParam()];
  TempDir dir;
  const std::string input = c.make();
  write_file(dir.file("in"), input);
  for (const char* option : c.options) {
    SCOPED_TRACE(std::string(c.name) + " " + option);
    auto args = args_of(option, "-t1", "-e");
    args.insert(args.end(), {dir.file("in"), dir.file("one.tvk")});
    const RunResult one = tavik_test::run_tavik_guarded(args, kDeadline);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string packed = read_file(dir.file("one.tvk"));
    // The empty string leaves -t out, so the default thread count is covered too.
    for (const char* threads : {"-t2", "-t7", ""}) {
      auto more = args_of(option, threads, "-e");
      more.insert(more.end(), {dir.file("in"), dir.file("many.tvk")});
      const RunResult many = tavik_test::run_tavik_guarded(more, kDeadline);
      ASSERT_EQ(many.status, 0) << many.err;
      EXPECT_TRUE(read_file(dir.file("many.tvk")) == packed) << threads;
      EXPECT_EQ(tavik_test::mask_times(many.out), tavik_test::mask_times(one.out)) << threads;
    }
    std::string report;
    for (const char* threads : {"-t1", "-t7"}) {
      auto dec = args_of("", threads, "-d");
      dec.insert(dec.end(), {dir.file("one.tvk"), dir.file("restored")});
      const RunResult d = tavik_test::run_tavik_guarded(dec, kDeadline);
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_TRUE(read_file(dir.file("restored")) == input) << threads;
      // The -t1 round sets the reference, so its own comparison holds trivially; the -t7 round is
      // the one that can differ.
      if (report.empty()) report = tavik_test::mask_times(d.out);
      EXPECT_EQ(tavik_test::mask_times(d.out), report) << threads;
    }
  }
}

// GoogleTest takes only letters, digits and underscores here and wants each name once, so the
// names in cases() must keep to that.
std::string case_name(const ::testing::TestParamInfo<std::size_t>& p) { return cases()[p.param].name; }
INSTANTIATE_TEST_SUITE_P(Cases, ThreadIdentity, ::testing::Range(std::size_t{0}, cases().size()),
                         case_name);

// Damaged files: the same restored bytes, report, message and status with
// one thread and with several.
TEST(ThreadDamage, SameOutcomeWithOneAndManyThreads) {
  TempDir dir;
  const std::string input = words(4 * kUnit + 999, 6);
  write_file(dir.file("in"), input);
  ASSERT_EQ(tavik_test::run_tavik({"-e", "-b1", dir.file("in"), dir.file("good.tvk")}).status, 0);
  const std::string good = read_file(dir.file("good.tvk"));
  std::vector<std::pair<std::string, std::string>> damaged = {
      {"cut inside a later record", good.substr(0, good.size() - 100)},
      {"corrupted later payload",
       good.substr(0, good.size() * 3 / 4) + "\x5A" + good.substr(good.size() * 3 / 4 + 1)},
  };
  // A corrupted record header: the third record's payload length.
  std::size_t pos = 5;
  // Steps over two records to reach the third. Bytes 4 to 6 of a record's 7-byte header hold the
  // payload length, high byte first: a payload of 74565 bytes (01 23 45) moves pos from 5 to
  // 74577. The cast through uint8_t keeps bytes from 0x80 up from turning negative.
  for (int k = 0; k < 2; ++k) {
    const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<uint8_t>(good[i])); };
    pos += 7 + (b(pos + 4) << 16 | b(pos + 5) << 8 | b(pos + 6));
  }
  std::string header = good;
  // Raises the length's high byte, so the header claims at least 8323072 bytes, more than the
  // whole input.
  header[pos + 4] = '\x7F';
  damaged.emplace_back("corrupted record header", header);
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    write_file(dir.file("bad.tvk"), bytes);
    const RunResult one =
        tavik_test::run_tavik_guarded({"-d", "-v", "-t1", dir.file("bad.tvk"), dir.file("one")}, kDeadline);
    const RunResult many =
        tavik_test::run_tavik_guarded({"-d", "-v", "-t4", dir.file("bad.tvk"), dir.file("many")}, kDeadline);
    // Only the cut file has a fixed status here; for the other two it is enough that both runs
    // agree.
    if (what.rfind("cut", 0) == 0) {
      EXPECT_EQ(one.status, 1);
    }
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(tavik_test::mask_times(many.out), tavik_test::mask_times(one.out));
    EXPECT_TRUE(read_file(dir.file("many")) == read_file(dir.file("one")));
  }
}

}  // namespace
